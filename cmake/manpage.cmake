# Writes the tool's manual page with help2man: the tool's --help, then each
# command's --help in a section of its own, then the exit status, examples
# and references of velmora-exif.h2m, gzipped as Debian wants it.
#   cmake -DHELP2MAN=... -DTOOL=... -DVERSION=... -DOUTPUT=....1.gz -P manpage.cmake

# roff for a piece of the help: a backslash would read as an escape, a leading
# dot or quote as a request; \- keeps options as ASCII hyphens.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An option's .TP entry: its name in bold, what it takes in roman.
function(option_roff out name help)
  string(STRIP "${name}" name)
  string(REGEX MATCH "^[^ ]+" option "${name}")
  string(LENGTH "${option}" length)
  string(SUBSTRING "${name}" ${length} -1 takes)
  roff(option "${option}")
  roff(takes "${takes}")
  roff(help "${help}")
  set(${out} ".TP\n\\fB${option}\\fR${takes}\n${help}\n" PARENT_SCOPE)
endfunction()

# CLI11 prints each option's name in the first 30 columns and its text after
# them, or on the lines below when the name fills them, and wraps nothing; as
# .TP entries and paragraphs the text fills the reader's width instead.
set(NAME_COLUMNS 30)
function(command_roff out text)
  # Lists split at semicolons, and keep them together inside brackets.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  # An empty line at the end ends the last entry.
  string(REPLACE "\n" ";" lines "${text}\n")
  string(REPEAT " " ${NAME_COLUMNS} indent)
  set(page "")
  # An option line whose text may yet come on the lines below.
  set(pending "")
  foreach(line IN LISTS lines)
    string(REPLACE "<semicolon>" ";" line "${line}")
    string(REPLACE "<open>" "[" line "${line}")
    string(REPLACE "<close>" "]" line "${line}")
    string(FIND "${line}" "${indent}" at)
    if(at EQUAL 0)
      string(STRIP "${line}" line)
      if(NOT pending STREQUAL "")
        option_roff(entry "${pending}" "${line}")
        string(APPEND page "${entry}")
        set(pending "")
      else()
        roff(line "${line}")
        string(APPEND page "${line}\n")
      endif()
      continue()
    endif()
    if(NOT pending STREQUAL "")
      string(SUBSTRING "${pending}" 0 ${NAME_COLUMNS} name)
      string(SUBSTRING "${pending}" ${NAME_COLUMNS} -1 help)
      option_roff(entry "${name}" "${help}")
      string(APPEND page "${entry}")
      set(pending "")
    endif()
    if(line MATCHES "^  [^ ]")
      set(pending "${line}")
    elseif(NOT line STREQUAL "")
      roff(line "${line}")
      string(REGEX REPLACE "^Usage: (velmora\\\\-exif [^ ]+)" "Usage: \\\\fB\\1\\\\fR" line "${line}")
      string(APPEND page ".PP\n${line}\n")
    endif()
  endforeach()
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "\nSubcommands:\n(( +[^\n]*\n)+)" listing "${help}")
string(REGEX MATCHALL "\n  ([a-z][a-z0-9-]*)" commands "\n${CMAKE_MATCH_1}")
set(include "")
foreach(entry IN LISTS commands)
  string(STRIP "${entry}" command)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
  command_roff(text "${text}")
  string(APPEND include ".SS \"${command}\"\n${text}")
endforeach()
file(READ ${CMAKE_CURRENT_LIST_DIR}/velmora-exif.h2m sections)
get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(page "${dir}/velmora-exif.1")
file(WRITE "${page}.include" "[COMMANDS]\n${include}\n${sections}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --version-string=${VERSION}
    "--name=read and remove the positions, places and device names of photos and videos"
    --include=${page}.include --output=${page} ${TOOL}
  COMMAND_ERROR_IS_FATAL ANY)
# No hyphenation: a word broken at the margin would read as an option with
# a hyphen in it.
file(READ ${page} roff)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
file(WRITE ${page} "${roff}")
execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
