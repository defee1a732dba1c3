#!/usr/bin/env bash
# What velmora-exif's strip modes and exiftool's -gps:all= and -all= leave in
# the same photos, as exiftool itself reads each copy (-a -G1 -n -ee -u, with
# the family-0 group beside each tag so that maker notes show as such, and
# -Trailer, which exiftool reads only when asked), and what read, has-gps and
# check answer for each original. Prints Markdown. Not run in CI: the README's
# privacy and format tables are written from its output.
#
#   compare-exiftool.sh [FILE...]   photos to compare; default a few of the
#                                   shared corpus (../shared/corpus)
#   COMPARE_TOOL   the tool; default build/cli/velmora-exif
#   COMPARE_WORK   where the copies go; default build/compare-exiftool
set -euo pipefail
cd "$(dirname "$0")/.."

tool=$(realpath "${COMPARE_TOOL:-build/cli/velmora-exif}")
work=${COMPARE_WORK:-build/compare-exiftool}
corpus=${COMPARE_CORPUS:-../shared/corpus}
command -v exiftool >/dev/null || { echo "compare-exiftool.sh: needs exiftool (libimage-exiftool-perl)" >&2; exit 2; }
[ -x "$tool" ] || { echo "compare-exiftool.sh: no tool at $tool: build it first" >&2; exit 2; }

if [ $# -eq 0 ]; then
  [ -d "$corpus" ] || { echo "compare-exiftool.sh: no corpus at $corpus: name the photos" >&2; exit 2; }
  set -- "$corpus"/jpeg/canon_eos_600d_gps_mm.jpg "$corpus"/jpeg/canon_eos_50d_ladybug.jpg \
    "$corpus"/jpeg/nikon_d800_mpf_gps.jpg "$corpus"/jpeg/iptc_2021_xmp_progressive.jpg \
    "$corpus"/jpeg/huawei_ele_l29_gps.jpg "$corpus"/jpeg/hp_photosmart_735_mm.jpg \
    "$corpus"/jpeg/apple_iphone_14_pro_max_mpo.mpo "$corpus"/tiff/photosmart_plus_b210_series_pport_g4.tif \
    "$corpus"/png/screenshot_exif_itxt_iccp.png "$corpus"/heif/apple_iphone_7_heic_iphone7_gps.heic \
    "$corpus"/heif/avif_metadata2_gps.avif "$corpus"/other/nikon_corporation_nikon_d1x_reagan_gps.jxl \
    "$corpus"/webp/apple_iphone_x_issue_473_java_gps.webp "$corpus"/tiff/apple_iphone_12_pro_img_1361_gps.dng \
    "$corpus"/tiff/nikon_corporation_nikon_d1x_reagan_gps.tiff "$corpus"/video/quicktime_hvc1_gps.mov \
    "$corpus"/video/with_gps_gps.mp4
fi

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
# No corpus photo carries much after its image; one made here does: a place
# and a position as text after the EOI, as some phones' trailers hold them.
if [ -f "$corpus/jpeg/canon_eos_50d_ladybug.jpg" ] && [ "${COMPARE_TRAILER:-1}" = 1 ]; then
  mkdir -p "$work/made"
  { cat "$corpus/jpeg/canon_eos_50d_ladybug.jpg"; printf 'Berlin 52.5200 13.4050\0'; } >"$work/made/with_trailer.jpg"
  set -- "$@" "$work/made/with_trailer.jpg"
fi
export LC_ALL=C.UTF-8

# Each photo: its copies, one per way, then exiftool's reading of each as JSON.
for source in "$@"; do
  name=$(basename "$source")
  dir=$work/$name
  mkdir -p "$dir"
  cp "$source" "$dir/original"
  for mode in all gps gps-device; do
    "$tool" strip -q --mode "$mode" -o "$dir/ours-$mode" "$source" 2>"$dir/ours-$mode.err" || true
    "$tool" strip -q --exact --mode "$mode" -o "$dir/exact-$mode" "$source" 2>"$dir/exact-$mode.err" || true
  done
  exiftool -q -q -gps:all= -o "$dir/exiftool-gps" "$source" 2>"$dir/exiftool-gps.err" || true
  exiftool -q -q -all= -o "$dir/exiftool-all" "$source" 2>"$dir/exiftool-all.err" || true
  for copy in "$dir"/original "$dir"/ours-* "$dir"/exact-* "$dir"/exiftool-*; do
    case $copy in *.err) continue ;; esac
    exiftool -j -a -G0:1 -n -ee -u -all:all -Trailer "$copy" >"$copy.json" 2>/dev/null || true
  done
  { "$tool" read "$source" || true; } >"$dir/read.out" 2>&1
  { "$tool" has-gps "$source"; echo "status $?"; } >"$dir/has-gps.out" 2>&1 || true
  { "$tool" check "$source"; echo "status $?"; } >"$dir/check.out" 2>&1 || true
done

python3 - "$work" "$@" <<'EOF'
import json, os, re, sys

work, sources = sys.argv[1], sys.argv[2:]
WAYS = [("ours-all", "all"), ("ours-gps", "gps"), ("ours-gps-device", "gps-device"),
        ("exact-all", "all --exact"), ("exact-gps", "gps --exact"), ("exact-gps-device", "gps-device --exact"),
        ("exiftool-gps", "exiftool -gps:all="), ("exiftool-all", "exiftool -all=")]
POSITION = re.compile(r"^GPS(Latitude|Longitude|Altitude|Position|Coordinates)|^LocationInformation$|ISO6709")
# The photo's places; a creator's or licensor's contact address is counted apart.
PLACE = re.compile(r"City|Sub-?location|Province|^State$|Country|^Location(?!Information)|WorldRegion|"
                   r"GPSAreaInformation|LocationName")
CONTACT = re.compile(r"^(Creator|Licensor)")
DEVICE = re.compile(r"^(Make|Model|Software|HostComputer|CreatorTool|LensMake|LensModel|UniqueCameraModel|"
                    r"LocalizedCameraModel|CameraModelName|Encoder|CameraLensModel|ProcessingSoftware|"
                    r"HistorySoftwareAgent|Author)$")
THUMBNAIL = re.compile(r"^(ThumbnailImage|ThumbnailOffset|ThumbnailTIFF|PreviewImage|PreviewImageStart|"
                       r"JpgFromRaw|OtherImage|MPImage\d*)$")
VENDOR_GROUPS = {"FlashPix", "FLIR", "Meta", "Ducky", "JUMBF", "Samsung"}

def facets(key):
    """The rows a tag counts under, from its family-0 and -1 groups and name."""
    parts = key.split(":")
    g0, name = parts[0], parts[-1]
    g1 = parts[1] if len(parts) == 3 else g0
    base = re.sub(r"-[a-z]{3}(-[A-Z]{2})?$", "", name)  # QuickTime's language suffixes
    if g0 in ("SourceFile", "ExifTool", "Composite") or (g0 == "File" and base not in ("Comment", "Trailer")):
        return []
    found = []
    if POSITION.search(base): found.append("position")
    if PLACE.search(base) and not POSITION.search(base):
        found.append("contact addresses" if CONTACT.match(base) else "place names")
    if DEVICE.match(base) and g0 != "ICC_Profile": found.append("device make, model, software, host")
    if "SerialNumber" in base: found.append("serial numbers")
    if re.search(r"OwnerName", base): found.append("owner names")
    if re.search(r"Date|TimeStamp", base) and g0 != "ICC_Profile": found.append("dates")
    if g0 == "MakerNotes" or base.startswith("MakerNote"): found.append("maker notes")
    if g0 == "MPF" or THUMBNAIL.match(base): found.append("thumbnails, MPF images")
    if g0 == "ICC_Profile": found.append("ICC profile")
    if base in ("Orientation", "Rotation"): found.append("orientation")
    if g0 == "XMP": found.append("XMP")
    if g0 == "IPTC": found.append("IPTC")
    if g0 == "Photoshop": found.append("Photoshop resources")
    if base in ("Comment", "UserComment", "XPComment"): found.append("comments")
    if base == "Trailer" or g0 == "Trailer": found.append("trailers")
    if ((re.fullmatch(r"APP\d+", g0) and g1 != "Adobe") or g0 in VENDOR_GROUPS
            or (g1 == "UserData" and base.startswith("Unknown_"))):
        found.append("vendor records")
    return found

ROWS = ["position", "place names", "contact addresses", "device make, model, software, host", "serial numbers", "owner names",
        "dates", "maker notes", "thumbnails, MPF images", "ICC profile", "orientation", "XMP", "IPTC",
        "Photoshop resources", "comments", "trailers", "vendor records"]

WHOLE = {"XMP", "IPTC", "Photoshop resources", "ICC profile", "maker notes"}

def read(path):
    try:
        with open(path) as f:
            return json.load(f)[0]
    except (OSError, ValueError, IndexError):
        return None

def told(tags):
    """Each row's tags that still say something."""
    rows = {row: [] for row in ROWS}
    for key, value in tags.items():
        # what was zeroed in place is no longer told
        if value in ("", None, 0) or re.fullmatch(r"[0: ]+", str(value)):
            continue
        for row in facets(key):
            rows[row].append(key)
    return rows

def first_line(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip().splitlines()[0] if os.path.getsize(path) else ""
    except (OSError, IndexError):
        return ""

for source in sources:
    name = os.path.basename(source)
    d = os.path.join(work, name)
    original = read(os.path.join(d, "original.json")) or {}
    before = {row: len(keys) for row, keys in told(original).items()}
    print(f"### {name}\n")
    for what in ("read", "has-gps", "check"):
        with open(os.path.join(d, what + ".out"), errors="replace") as f:
            said = " ".join(f.read().split())
        print(f"- `{what}`: `{said[:400]}{'...' if len(said) > 400 else ''}`")
    print()
    print("| exiftool reads | original | " + " | ".join(label for _, label in WAYS) + " |")
    print("|---|---:|" + "---|" * len(WAYS))
    cells, left = {}, {}
    for way, _ in WAYS:
        copy = os.path.join(d, way)
        if not os.path.exists(copy) or os.path.getsize(copy) == 0:
            cells[way] = None
            continue
        left[way] = told(read(copy + ".json") or {})
        cells[way] = {row: len(keys) for row, keys in left[way].items()}
    for row in ROWS:
        line = [row, str(before[row]) if before[row] else "—"]
        for way, _ in WAYS:
            after = cells[way]
            if after is None:
                line.append("no copy")
            elif before[row] == 0 and after[row] == 0:
                line.append("—")
            elif after[row] == 0:
                line.append("gone")
            elif after[row] >= before[row]:
                line.append("kept" if after[row] == before[row] else f"{after[row]} (was {before[row]})")
            else:
                line.append(f"{after[row]} of {before[row]}")
        print("| " + " | ".join(line) + " |")
    for way, label in WAYS:
        if way.startswith("exiftool") or cells[way] is None:
            continue
        # the tags a partly emptied row still holds, but for the blocks counted whole
        partial = [f"{row}: {', '.join(left[way][row])}" for row in ROWS
                   if row not in WHOLE and cells[way][row] and cells[way][row] != before[row]]
        if partial:
            print(f"\nLeft by {label}: " + "; ".join(partial))
    refusals = [f"{label}: {first_line(os.path.join(d, way + '.err'))}" for way, label in WAYS
                if cells[way] is None]
    if refusals:
        print("\nNo copy: " + "; ".join(refusals))
    print()
EOF
