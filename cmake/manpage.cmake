# Writes the tool's manual page with help2man: the tool's --help, then each
# command's --help in a section of its own, gzipped as Debian wants it.
#   cmake -DHELP2MAN=... -DTOOL=... -DVERSION=... -DOUTPUT=....1.gz -P manpage.cmake
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "\nSubcommands:\n(( +[^\n]*\n)+)" listing "${help}")
string(REGEX MATCHALL "\n  ([a-z][a-z0-9-]*)" commands "\n${CMAKE_MATCH_1}")
set(include "")
foreach(entry IN LISTS commands)
  string(STRIP "${entry}" command)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
  # roff: a leading dot or quote would read as a request, a backslash as an escape.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS \"${command}\"\n.nf\n${text}.fi\n")
endforeach()
get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(page "${dir}/velmora-exif.1")
file(WRITE "${page}.include" "[COMMANDS]\n${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --version-string=${VERSION}
    "--name=read and remove the EXIF metadata of JPEG and PNG files"
    --include=${page}.include --output=${page} ${TOOL}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
