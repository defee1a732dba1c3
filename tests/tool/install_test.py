#!/usr/bin/env python3
"""Installs the build into a scratch prefix and uses it from outside, as the
library's users do.

usage: install_test.py STEP, one of
  install       cmake --install into the prefix; checks what lands there
  pkg-config    builds and runs C programs of each library through pkg-config
  find-package  builds and runs a C++ program of the library and a C program
                of the scrub engine through find_package
  package       builds the five Debian packages (scripts/package.sh), checks
                their contents and runs lintian on them
Everything else comes from the environment that CTest sets (CMakeLists.txt).
Nothing is written outside VELMORA_WORK_DIR.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ENV = os.environ
SOURCE = Path(ENV["VELMORA_SOURCE_DIR"])
BUILD = Path(ENV["VELMORA_BUILD_DIR"])
WORK = Path(ENV["VELMORA_WORK_DIR"])
PREFIX = Path(ENV["VELMORA_PREFIX"])
LIBDIR = ENV["VELMORA_LIBDIR"]
PHOTO = Path(ENV["VELMORA_TEST_DATA"]) / "canon_eos_600d_gps_mm.jpg"
SANITIZE_FLAGS = ENV.get("VELMORA_SANITIZE_FLAGS", "").split()
CONSUMER = SOURCE / "tests" / "tool" / "consumer"
LIBRARY = "libvelmora-exif.so"
SCRUB_LIBRARY = "libvelmora-scrub.so"
# The scrub engine's exports, each in the version node that brought it.
SCRUB_EXPORTS = {
    "VELMORA_SCRUB_1": ["velmora_scrub_version", "velmora_scrub_strerror", "velmora_scrub_memory",
                        "velmora_scrub_buffer", "velmora_scrub_fd", "velmora_scrub_file",
                        "velmora_scrub_check_memory", "velmora_scrub_check_fd", "velmora_scrub_check_file"],
    "VELMORA_SCRUB_1.1": ["velmora_scrub_inspect_memory", "velmora_scrub_inspect_fd", "velmora_scrub_read_memory",
                          "velmora_scrub_read_fd", "velmora_scrub_has_gps_memory", "velmora_scrub_has_gps_fd",
                          "velmora_scrub_copy_memory", "velmora_scrub_copy_fd", "velmora_scrub_in_situ_fd",
                          "velmora_scrub_format"],
}
SKIPPED = 77  # CTest's SKIP_RETURN_CODE


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def run(*command, env=None, cwd=None):
    """Runs a command; on failure shows everything it printed."""
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=300)
    if done.returncode != 0:
        fail(f"{' '.join(map(str, command))} exited with {done.returncode}\n{done.stdout}{done.stderr}")
    return done.stdout


def without_library_path():
    """The environment minus anything that would find the library for us."""
    env = dict(ENV)
    env.pop("LD_LIBRARY_PATH", None)
    return env


def run_consumer(program):
    output = WORK / f"{Path(program).name}-stripped.jpg"
    said = run(program, PHOTO, output, env=without_library_path())
    if said.strip() != "ok":
        fail(f"{program} said {said!r}")


def run_scrub_consumer(program):
    said = run(program, PHOTO, env=without_library_path())
    if said.strip() != "ok":
        fail(f"{program} said {said!r}")


def check_scrub_exports(library):
    """The engine's shared object defines its names, each in its version node,
    and nothing else."""
    said = run("nm", "-D", "--defined-only", "--format=posix", library)
    found = sorted(line.split()[0] for line in said.splitlines())
    wanted = sorted([f"{name}@@{node}" for node, names in SCRUB_EXPORTS.items() for name in names] +
                    list(SCRUB_EXPORTS))
    if found != wanted:
        fail(f"{library} exports {found}, not {wanted}")


def shared_object_layout(library):
    """The shared object and its two links, the namelink in the development files."""
    lib = f"{LIBDIR}/{library}"
    return {f"{lib}.1.0.0": None, f"{lib}.1": f"{library}.1.0.0", lib: f"{library}.1"}


def cmake_package_layout(name):
    cmake = f"{LIBDIR}/cmake/{name}"
    build_type = ENV["VELMORA_BUILD_TYPE"].lower()
    return {f"{cmake}/{name}-{kind}.cmake": None
            for kind in ("config", "config-version", "targets", f"targets-{build_type}")}


def expected_layout():
    """Every path below the prefix, with the target of each symbolic link."""
    layout = {
        f"{ENV['VELMORA_INCLUDEDIR']}/velmora_exif.h": None,
        f"{ENV['VELMORA_INCLUDEDIR']}/velmora_scrub.h": None,
        f"{LIBDIR}/pkgconfig/velmora-exif.pc": None,
        f"{LIBDIR}/pkgconfig/velmora-scrub.pc": None,
        **shared_object_layout(LIBRARY),
        **shared_object_layout(SCRUB_LIBRARY),
        **cmake_package_layout("velmora-exif"),
        **cmake_package_layout("velmora-scrub"),
    }
    if ENV.get("VELMORA_HAS_TOOL") == "1":
        layout[f"{ENV['VELMORA_BINDIR']}/velmora-exif"] = None
    if ENV.get("VELMORA_HAS_MANPAGE") == "1":
        layout[f"{ENV['VELMORA_MANDIR']}/man1/velmora-exif.1.gz"] = None
    return layout


# The manual page's outline, in this order.
MANPAGE_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "EXAMPLES",
                    "SEE ALSO"]
MANPAGE_WIDTH = 80


def check_manpage(page):
    """The page as man shows it on a terminal of 80 columns: every section,
    no line wider, and nothing groff warns about."""
    if shutil.which("man") is None:
        fail("man is not installed (Debian: man-db)")
    env = dict(ENV, MANWIDTH=str(MANPAGE_WIDTH), LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    done = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True, env=env,
                          timeout=60)
    if done.returncode != 0 or done.stderr:
        fail(f"man -l {page} exited with {done.returncode}:\n{done.stderr}")
    lines = done.stdout.splitlines()
    sections = [line for line in lines if re.fullmatch(r"[A-Z][A-Z ]*", line)]
    if [s for s in sections if s in MANPAGE_SECTIONS] != MANPAGE_SECTIONS:
        fail(f"{page} has the sections {sections}, not {MANPAGE_SECTIONS}")
    wide = [line for line in lines if len(line) > MANPAGE_WIDTH]
    if wide:
        fail(f"{page} is wider than {MANPAGE_WIDTH} columns:\n" + "\n".join(wide))


def step_install():
    shutil.rmtree(PREFIX, ignore_errors=True)
    run(ENV["VELMORA_CMAKE"], "--install", BUILD, "--prefix", PREFIX)
    found = {}
    for path in sorted(PREFIX.rglob("*")):
        if path.is_symlink():
            found[str(path.relative_to(PREFIX))] = os.readlink(path)
        elif path.is_file():
            found[str(path.relative_to(PREFIX))] = None
    if found != expected_layout():
        fail(f"installed:\n{found}\nexpected:\n{expected_layout()}")
    for name in ("velmora_exif.h", "velmora_scrub.h"):
        header = PREFIX / ENV["VELMORA_INCLUDEDIR"] / name
        if header.read_bytes() != (SOURCE / "include" / name).read_bytes():
            fail(f"the installed {name} differs from the source")
    check_scrub_exports(PREFIX / LIBDIR / f"{SCRUB_LIBRARY}.1")
    if ENV.get("VELMORA_HAS_TOOL") == "1":
        tool = PREFIX / ENV["VELMORA_BINDIR"] / "velmora-exif"
        said = run(tool, "read", PHOTO, env=without_library_path())
        if '"make":"Canon"' not in said:
            fail(f"the installed tool printed {said!r}")
        links = run("ldd", tool)
        loaded = re.search(rf"{re.escape(LIBRARY)}\.1 => (\S+)", links)
        if not loaded or not Path(loaded[1]).samefile(PREFIX / LIBDIR / f"{LIBRARY}.1"):
            fail(f"the installed tool does not load the installed library:\n{links}")
    if ENV.get("VELMORA_HAS_MANPAGE") == "1":
        check_manpage(PREFIX / ENV["VELMORA_MANDIR"] / "man1" / "velmora-exif.1.gz")


def build_with_pkg_config(module, library, source, program):
    """Compiles a C program with the flags the prefix's MODULE.pc gives, and
    the prefix's library directory as its search path."""
    env = dict(ENV, PKG_CONFIG_PATH=str(PREFIX / LIBDIR / "pkgconfig"))
    version = run("pkg-config", "--modversion", module, env=env).strip()
    if version != "1.0.0":
        fail(f"pkg-config reports version {version!r} for {module}")
    flags = run("pkg-config", "--cflags", "--libs", module, env=env).split()
    libdir = run("pkg-config", "--variable=libdir", module, env=env).strip()
    if not Path(libdir, f"{library}.1").resolve().samefile(PREFIX / LIBDIR / f"{library}.1"):
        fail(f"pkg-config's libdir {libdir} for {module} is not the prefix's")
    run(ENV["VELMORA_CC"], "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror", *SANITIZE_FLAGS,
        source, *flags, f"-Wl,-rpath,{libdir}", "-o", program)


def step_pkg_config():
    program = WORK / "pkg-config-consumer"
    build_with_pkg_config("velmora-exif", LIBRARY, CONSUMER / "consumer.c", program)
    run_consumer(program)
    program = WORK / "pkg-config-scrub-consumer"
    build_with_pkg_config("velmora-scrub", SCRUB_LIBRARY, CONSUMER / "scrub_consumer.c", program)
    run_scrub_consumer(program)


def step_find_package():
    build = WORK / "find-package-consumer"
    shutil.rmtree(build, ignore_errors=True)
    flags = " ".join(SANITIZE_FLAGS)
    run(ENV["VELMORA_CMAKE"], "-S", CONSUMER, "-B", build, f"-DCMAKE_PREFIX_PATH={PREFIX}",
        f"-DCMAKE_C_COMPILER={ENV['VELMORA_CC']}", f"-DCMAKE_C_FLAGS={flags}",
        f"-DCMAKE_CXX_COMPILER={ENV['VELMORA_CXX']}", f"-DCMAKE_CXX_FLAGS={flags}",
        f"-DCMAKE_EXE_LINKER_FLAGS={flags}")
    cache = (build / "CMakeCache.txt").read_text()
    for package in ("velmora-exif", "velmora-scrub"):
        if f"{package}_DIR:PATH={PREFIX / LIBDIR}/cmake/{package}" not in cache:
            fail(f"find_package did not take the installed {package} package")
    run(ENV["VELMORA_CMAKE"], "--build", build)
    run_consumer(build / "consumer")
    run_scrub_consumer(build / "scrub-consumer")


def deb_listing(deb):
    """The package's paths, each with ' -> target' for a symbolic link."""
    return {line.split(None, 5)[5] for line in run("dpkg-deb", "--contents", deb).splitlines()}


def check_package_files(out, packages, version, arch, libdir):
    """What the packages hold, unpacked as a system would have it."""
    root = WORK / "package-root"
    shutil.rmtree(root, ignore_errors=True)
    for name in packages:
        deb = out / f"{name}_{version}_{arch}.deb"
        run("dpkg-deb", "--extract", deb, root)
        multiarch = run("dpkg-deb", "--show", "--showformat=${Multi-Arch}", deb)
        # The library and its development files may be installed for several
        # architectures side by side; the tool may not (dpkg's "no").
        wanted = "same" if name.startswith("lib") else "no"
        if multiarch != wanted:
            fail(f"{name} has Multi-Arch {multiarch!r}, not {wanted!r}")
        copyright = (root / "usr" / "share" / "doc" / name / "copyright").read_text()
        if not re.search(r"^Files: \*\nCopyright: .+\nLicense: MIT$", copyright, re.MULTILINE):
            fail(f"{name}'s copyright file names no MIT licence for its files:\n{copyright}")
    if "velmora-exif" in packages:
        check_manpage(root / "usr" / "share" / "man" / "man1" / "velmora-exif.1.gz")
        dynamic = run("readelf", "--dynamic", root / "usr" / "bin" / "velmora-exif")
        if re.search(r"\((RPATH|RUNPATH)\)", dynamic):
            fail(f"the packaged tool carries a library search path:\n{dynamic}")
    # Plain paths, which pkg-config knows as the system's and leaves out.
    env = dict(ENV, PKG_CONFIG_PATH=str(root / libdir / "pkgconfig"))
    for module in ("velmora-exif", "velmora-scrub"):
        said = {variable: run("pkg-config", f"--variable={variable}", module, env=env).strip()
                for variable in ("prefix", "includedir", "libdir")}
        if said != {"prefix": "/usr", "includedir": "/usr/include", "libdir": f"/{libdir}"}:
            fail(f"the packaged {module}.pc gives {said}")
        flags = run("pkg-config", "--cflags", "--libs", module, env=env).split()
        if flags != [f"-l{module}"]:
            fail(f"the packaged {module}.pc gives the flags {flags}")
    check_scrub_exports(root / libdir / f"{SCRUB_LIBRARY}.1")


def path_without(name):
    """A PATH with the same programs as ours but the one named."""
    farm = WORK / f"path-without-{name}"
    shutil.rmtree(farm, ignore_errors=True)
    farm.mkdir()
    for directory in ENV["PATH"].split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for entry in os.scandir(directory):
            link = farm / entry.name
            if entry.name != name and not link.is_symlink():
                link.symlink_to(entry.path)
    return str(farm)


def check_package_needs():
    """Without file, which CPack's Debian step runs, the script names the
    package to install and stops before the build."""
    build = WORK / "package-without-file"
    shutil.rmtree(build, ignore_errors=True)
    env = dict(ENV, PATH=path_without("file"), DEB_BUILD_DIR=str(build))
    done = subprocess.run(["bash", SOURCE / "scripts" / "package.sh"], capture_output=True, text=True,
                          env=env, timeout=300)
    said = done.stdout + done.stderr
    if done.returncode == 0 or not re.search(r"^ *(sudo )?apt-get install file$", said, re.MULTILINE):
        fail(f"package.sh without file exited with {done.returncode} and said:\n{said}")
    if build.exists():
        fail(f"package.sh without file began the build in {build}")


def step_package():
    if shutil.which("dpkg-deb") is None:
        print("dpkg-deb is not installed")
        sys.exit(SKIPPED)
    if shutil.which("lintian") is None:
        fail("lintian is not installed (Debian: lintian)")
    check_package_needs()
    out = WORK / "package"
    shutil.rmtree(out, ignore_errors=True)
    env = dict(ENV, DEB_BUILD_DIR=str(WORK / "package-build"), DEB_JOBS="4")
    run("bash", SOURCE / "scripts" / "package.sh", out, env=env)
    version = "1.0.0-1"
    arch = run("dpkg-architecture", "-qDEB_HOST_ARCH").strip()
    lib = "./usr/lib/" + run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").strip()
    docs = ["copyright", "changelog.Debian.gz"]
    packages = {
        "libvelmora-exif1": [f"{lib}/{LIBRARY}.1 -> {LIBRARY}.1.0.0", f"{lib}/{LIBRARY}.1.0.0"],
        "libvelmora-exif-dev": [
            f"{lib}/{LIBRARY} -> {LIBRARY}.1",
            "./usr/include/velmora_exif.h",
            f"{lib}/pkgconfig/velmora-exif.pc",
            f"{lib}/cmake/velmora-exif/velmora-exif-config.cmake",
        ],
        "libvelmora-scrub1": [f"{lib}/{SCRUB_LIBRARY}.1 -> {SCRUB_LIBRARY}.1.0.0",
                              f"{lib}/{SCRUB_LIBRARY}.1.0.0"],
        "libvelmora-scrub-dev": [
            f"{lib}/{SCRUB_LIBRARY} -> {SCRUB_LIBRARY}.1",
            "./usr/include/velmora_scrub.h",
            f"{lib}/pkgconfig/velmora-scrub.pc",
            f"{lib}/cmake/velmora-scrub/velmora-scrub-config.cmake",
        ],
    }
    # What each package's Depends must and must not name. libc6, libexpat1 and
    # libbrotli1 come from the ELF files (dpkg-shlibdeps), so a package of
    # headers has none; our own packages come from the components' dependencies.
    ours, engine = f"libvelmora-exif1 (= {version})", f"libvelmora-scrub1 (= {version})"
    dependencies = {
        "libvelmora-exif1": ({"libc6"}, {"libvelmora-exif1", "libvelmora-scrub1"}),
        "libvelmora-exif-dev": ({ours}, {"libc6", "libvelmora-scrub1"}),
        "libvelmora-scrub1": ({"libc6", "libexpat1", "libbrotli1"}, {"libvelmora-exif1", "libvelmora-scrub1"}),
        "libvelmora-scrub-dev": ({engine}, {"libc6", "libexpat1", "libbrotli1", "libvelmora-exif1"}),
    }
    if ENV.get("VELMORA_HAS_TOOL") == "1":
        packages["velmora-exif"] = ["./usr/bin/velmora-exif", "./usr/share/man/man1/velmora-exif.1.gz"]
        dependencies["velmora-exif"] = ({"libc6", ours, engine}, set())
    debs = sorted(out.glob("*.deb"))
    if sorted(d.name for d in debs) != sorted(f"{name}_{version}_{arch}.deb" for name in packages):
        fail(f"expected the packages {sorted(packages)}, found {[d.name for d in debs]}")
    for name, wanted in packages.items():
        deb = out / f"{name}_{version}_{arch}.deb"
        listing = deb_listing(deb)
        wanted += [f"./usr/share/doc/{name}/{doc}" for doc in docs]
        missing = [entry for entry in wanted if entry not in listing]
        if missing:
            fail(f"{name} lacks {missing}:\n" + "\n".join(sorted(listing)))
        stray = [entry for entry in listing
                 if (LIBRARY in entry or SCRUB_LIBRARY in entry) and entry not in wanted]
        if stray:
            fail(f"{name} holds {stray}, which belong to another package")
        depends = run("dpkg-deb", "--show", "--showformat=${Depends}", deb)
        entries = [entry.strip() for entry in depends.split(",") if entry.strip()]
        names = {entry.split()[0] for entry in entries}
        required, forbidden = dependencies[name]
        if any(need not in entries and need not in names for need in required) or names & forbidden:
            fail(f"{name} depends on {depends!r}: it must name {sorted(required)}, "
                 f"and none of {sorted(forbidden)}")
    for name in ("libvelmora-exif", "libvelmora-scrub"):
        library = out / f"{name}1_{version}_{arch}.deb"
        shlibs = run("dpkg-deb", "--info", library, "shlibs")
        if f"{name} 1 {name}1 (>= {version})" not in shlibs:
            fail(f"{name}1's shlibs: {shlibs!r}")
        if "activate-noawait ldconfig" not in run("dpkg-deb", "--info", library, "triggers"):
            fail(f"{name}1 has no ldconfig trigger")
    check_package_files(out, packages, version, arch, lib[2:])
    # Overridden tags are explained in the package's override file and the README.
    run("lintian", "--pedantic", "--fail-on", "error,warning", *debs)


STEPS = {
    "install": step_install,
    "pkg-config": step_pkg_config,
    "find-package": step_find_package,
    "package": step_package,
}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in STEPS:
        sys.exit(__doc__)
    WORK.mkdir(parents=True, exist_ok=True)
    STEPS[sys.argv[1]]()
    print("ok")
