# The server's route table from the contract: the operations' handlers, paths, methods and
# flags become the declarations that src/server/route_table.cpp includes, and the area
# commands' subcommands the verbs src/server/routes/sub_route.cpp allows.
set(QUILLMESH_CONTRACT ${PROJECT_SOURCE_DIR}/docs/compatibility/cli-contract.yaml)
set(QUILLMESH_SURFACE_OUT ${CMAKE_BINARY_DIR}/generated/server)
set(QUILLMESH_SURFACE_FILES ${QUILLMESH_SURFACE_OUT}/route_declarations.inc
                            ${QUILLMESH_SURFACE_OUT}/area_subcommands.inc)
add_custom_command(
  OUTPUT ${QUILLMESH_SURFACE_FILES}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/surface/route_table.py
          ${QUILLMESH_CONTRACT} ${QUILLMESH_SURFACE_OUT}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/surface/route_table.py ${QUILLMESH_CONTRACT}
  COMMENT "Writing the route table from the contract"
  VERBATIM)
target_sources(quillmesh_lib PRIVATE ${QUILLMESH_SURFACE_FILES})
target_include_directories(quillmesh_lib PRIVATE ${CMAKE_BINARY_DIR}/generated)
