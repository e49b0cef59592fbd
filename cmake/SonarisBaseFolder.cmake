# Lays the data folders beside the executables so that build/app is a runnable base folder.
add_custom_target(base_folder ALL
  COMMAND ${CMAKE_COMMAND}
          -DSRC=${CMAKE_SOURCE_DIR} -DDST=${SONARIS_APP_DIR}
          -DORT_LIB_DIR=${ONNXRUNTIME_LIBRARY_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/LayBaseFolder.cmake
  COMMENT "Laying out the base folder in ${SONARIS_APP_DIR}")
