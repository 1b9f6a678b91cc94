# Fails when a library of src/ includes a higher one. Each folder of src/ is one library; the
# list below says what each may include besides itself, following the link order
# util ← async, platform ← protocol ← connector_kit ← connectors, agent_core ← host_kit, with
# tools on the connector kit alone and qr on util. The host (agent_core) and the agent families
# (connectors) sit side by side on the connector kit: neither includes the other, and the roles
# the families play for the host lie below both, in connector_kit/roles/. Run by CTest (the
# "layers" test):
#
#     cmake -DSOURCE_DIR=<repository> -P cmake/LayerCheck.cmake
#
# It reads every `#include "<folder>/…"` line of src/; includes in angle brackets are other
# projects' and not looked at. Within and across libraries, no two folders include each other:
# what both sides need lives in a header below both. A family's role is filled in its own folder
# of src/connectors: of host_kit, only the daemon's wiring (host_kit/daemon/DaemonHost.cpp) names
# the roles of connector_kit/roles/.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "LayerCheck.cmake needs -DSOURCE_DIR=<repository>")
endif()

set(below_util "")
set(below_async util)
set(below_platform util)
set(below_protocol util async platform)
set(below_connector_kit util async platform protocol)
set(below_connectors ${below_connector_kit} connector_kit)
set(below_agent_core ${below_connector_kit} connector_kit)
set(below_tools ${below_connector_kit} connector_kit)
set(below_qr util)
set(below_host_kit ${below_agent_core} agent_core connectors tools qr)
set(libraries util async platform protocol connector_kit connectors agent_core tools qr host_kit)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src
     ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
set(violations "")
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" library ${source})
  if(NOT library IN_LIST libraries)
    string(APPEND violations "  src/${source}: src/${library} is not a library this check knows\n")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  get_filename_component(folder ${source} DIRECTORY)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    get_filename_component(header_folder ${header} DIRECTORY)
    if(NOT header_folder STREQUAL folder AND EXISTS ${SOURCE_DIR}/src/${header})
      if(NOT DEFINED "edge.${folder}+${header_folder}")
        set("edge.${folder}+${header_folder}" ${source})
        list(APPEND edges "${folder}+${header_folder}")
      endif()
    endif()
    if(library STREQUAL "host_kit" AND header MATCHES "^connector_kit/roles/" AND
       NOT source STREQUAL "host_kit/daemon/DaemonHost.cpp")
      string(APPEND violations "  src/${source} includes ${header}: a family's role is filled in its connector folder\n")
    endif()
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" included "${line}")
    if(included STREQUAL library OR included IN_LIST below_${library})
      continue()
    endif()
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    string(APPEND violations "  src/${source} includes ${header}\n")
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A library includes one above it (or outside src/):\n${violations}")
endif()

set(loops "")
foreach(edge ${edges})
  string(REPLACE "+" ";" ends "${edge}")
  list(GET ends 0 from)
  list(GET ends 1 to)
  if(from STRLESS to AND DEFINED "edge.${to}+${from}")
    set(there "${edge.${from}+${to}}")
    set(back "${edge.${to}+${from}}")
    string(APPEND loops "  src/${from} and src/${to} (src/${there} and src/${back})\n")
  endif()
endforeach()
if(loops)
  message(FATAL_ERROR "Two folders include each other:\n${loops}")
endif()
list(LENGTH sources count)
message(STATUS "Layers kept: ${count} files of src/ include only their own library and lower ones, and no two folders include each other")
