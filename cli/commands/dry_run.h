// strip --dry-run: what each copy would lose, found by writing it into
// memory only.
#pragma once

#include "copy_facts.h"
#include "run/inputs.h"
#include "run/runner.h"
#include "run/sources.h"

namespace tool {

// One line for standard output that says what the copy of `source` under
// `mode` would lose, or that it would lose nothing; notes a lost rotation.
// The tool's own copy names the places it empties, as check names them;
// the library's copy (`extras.exact`) names the facts exif_read reports.
outcome dry_run_one(const input &source, int mode, const copy_extras &extras, const standard_input &in);

} // namespace tool
