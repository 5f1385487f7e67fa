# Builds the data tree into the library: a host generator writes one source holding every
# data file as string literals. The glob re-runs at build time, so adding or removing a data
# file regenerates; changing one does through the DEPENDS list.
add_executable(quillmesh_embed ${PROJECT_SOURCE_DIR}/tools/embed/embed_gen.cpp)

set(QUILLMESH_DATA_GLOBS)
foreach(top agents capabilities catalogs distributions loops mcp packs plugins profiles skills
        docs/surface)
  list(APPEND QUILLMESH_DATA_GLOBS ${PROJECT_SOURCE_DIR}/${top}/*)
endforeach()
file(GLOB_RECURSE QUILLMESH_DATA_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
     ${QUILLMESH_DATA_GLOBS})

set(QUILLMESH_EMBED_OUT ${CMAKE_BINARY_DIR}/generated/embedded_catalog.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
# A removed file leaves DEPENDS without making anything newer, so the file list itself is a
# dependency; configure_file only touches it when the list changed.
string(REPLACE ";" "\n" QUILLMESH_DATA_LIST "${QUILLMESH_DATA_FILES}")
set(QUILLMESH_DATA_LIST_FILE ${CMAKE_BINARY_DIR}/generated/data_files.txt)
file(CONFIGURE OUTPUT ${QUILLMESH_DATA_LIST_FILE} CONTENT "${QUILLMESH_DATA_LIST}\n" @ONLY)
add_custom_command(
  OUTPUT ${QUILLMESH_EMBED_OUT}
  COMMAND quillmesh_embed ${PROJECT_SOURCE_DIR} ${QUILLMESH_EMBED_OUT}
  DEPENDS quillmesh_embed ${QUILLMESH_DATA_LIST_FILE} ${QUILLMESH_DATA_FILES}
  COMMENT "Embedding the data tree"
  VERBATIM)
target_sources(quillmesh_lib PRIVATE ${QUILLMESH_EMBED_OUT})
# The literals exceed the length ISO C++ promises; GCC and Clang take them.
set_source_files_properties(${QUILLMESH_EMBED_OUT} PROPERTIES
  GENERATED TRUE COMPILE_OPTIONS "-Wno-overlength-strings")

# The short commit of the build, taken when the build is configured.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE QUILLMESH_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE QUILLMESH_GIT_RC ERROR_QUIET)
if(NOT QUILLMESH_GIT_RC EQUAL 0 OR NOT QUILLMESH_GIT_COMMIT MATCHES "^[0-9a-f]+$")
  set(QUILLMESH_GIT_COMMIT "0000000")
endif()
string(SUBSTRING "${QUILLMESH_GIT_COMMIT}0000000" 0 7 QUILLMESH_GIT_COMMIT)
# A new commit re-runs the configure step, so the commit above is never one left over from an
# earlier build of this tree.
if(QUILLMESH_GIT_RC EQUAL 0)
  execute_process(COMMAND git symbolic-ref -q HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE QUILLMESH_GIT_REF OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  foreach(name HEAD ${QUILLMESH_GIT_REF} packed-refs)
    execute_process(COMMAND git rev-parse --git-path ${name}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE git_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_file)
      get_filename_component(git_file "${git_file}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(EXISTS "${git_file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_file}")
      endif()
    endif()
  endforeach()
endif()
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/core/base/constants.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUILLMESH_EMBEDDED_COMMIT=\"${QUILLMESH_GIT_COMMIT}\"")
