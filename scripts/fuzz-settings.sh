# How the fuzz harnesses run, for scripts/fuzz.sh and scripts/mutants.sh
# alike, so that a planted fault is looked for as CI looks. Sourced.

# Large enough for a whole EXIF segment behind the JPEG header segments;
# longer seeds are cut to it.
max_len=131072
# Seconds a single input may take before it counts as a hang.
input_timeout=10
# Seeding and shutdown come on top of the fuzzing time.
grace=120

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
