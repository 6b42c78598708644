# The API document. spec/api.json is the source: the build embeds its bytes into the library
# (served as /swagger.json) and converts it to YAML for the install tree (DIR/spec/api.yaml).
set(TOLVANE_API_JSON ${PROJECT_SOURCE_DIR}/spec/api.json)
set(TOLVANE_API_SOURCE ${PROJECT_BINARY_DIR}/generated/api_document_data.cpp)
set(TOLVANE_API_YAML ${PROJECT_BINARY_DIR}/spec/api.yaml)

add_custom_command(
  OUTPUT ${TOLVANE_API_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TOLVANE_API_JSON} -DOUTPUT=${TOLVANE_API_SOURCE}
          -DSYMBOL=kApiDocument -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
  DEPENDS ${TOLVANE_API_JSON} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
  COMMENT "Embedding the API document"
  VERBATIM)
target_sources(tolvane PRIVATE ${TOLVANE_API_SOURCE})

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${TOLVANE_API_YAML}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/json_to_yaml.py
          ${TOLVANE_API_JSON} ${TOLVANE_API_YAML}
  DEPENDS ${TOLVANE_API_JSON} ${PROJECT_SOURCE_DIR}/scripts/json_to_yaml.py
  COMMENT "Converting the API document to YAML"
  VERBATIM)
add_custom_target(tolvane_api_yaml ALL DEPENDS ${TOLVANE_API_YAML})
# Built with the library so that an install after any partial build finds it.
add_dependencies(tolvane tolvane_api_yaml)
