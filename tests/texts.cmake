# Texts and damage notes (MMIOM_ZV_GETTEXTS, MMIOM_ZV_SETTEXTS) in every format library.
zv_add_gtest(test_texts
  SOURCES test_texts.cpp support/picwriter.cpp LIBS zvpicture zvhosttext)
target_compile_definitions(test_texts PRIVATE ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
  ZV_FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
