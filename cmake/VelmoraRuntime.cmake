# Lays out the run folder: ffmpeg/ffprobe links, the ONNX Runtime library and
# the generated models beside the executables.
file(MAKE_DIRECTORY ${VELMORA_BIN_DIR})
find_program(FFMPEG_EXE ffmpeg REQUIRED)
find_program(FFPROBE_EXE ffprobe REQUIRED)
file(CREATE_LINK ${FFMPEG_EXE} ${VELMORA_BIN_DIR}/ffmpeg SYMBOLIC)
file(CREATE_LINK ${FFPROBE_EXE} ${VELMORA_BIN_DIR}/ffprobe SYMBOLIC)
file(COPY ${ORT_ROOT}/lib/libonnxruntime.so.1 DESTINATION ${VELMORA_BIN_DIR})

# Models are generated with Debian's python3-onnx; /usr/bin/python3 on purpose.
set(VELMORA_MODEL_DIR ${VELMORA_BIN_DIR}/resources/model)
set(VELMORA_TEST_MODEL_DIR ${VELMORA_BIN_DIR}/test-models)
add_custom_command(
  OUTPUT ${VELMORA_MODEL_DIR}/velmora-rally.onnx ${VELMORA_TEST_MODEL_DIR}/stamp
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/make_models.py
          --model-dir ${VELMORA_MODEL_DIR} --test-dir ${VELMORA_TEST_MODEL_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMORA_TEST_MODEL_DIR}/stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_models.py
  COMMENT "Generating ONNX models")
add_custom_target(velmora_models ALL DEPENDS ${VELMORA_MODEL_DIR}/velmora-rally.onnx ${VELMORA_TEST_MODEL_DIR}/stamp)
