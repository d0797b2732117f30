# The IOProc frame (through the test-only format), the MAKI library, and the
# replay of the fuzz corpus.
zv_add_gtest(test_frame
  SOURCES test_frame.cpp support/testformat.cpp support/testformat_storage.cpp
  LIBS zvframe)
zv_add_gtest(test_maki
  SOURCES test_maki.cpp support/testformat.cpp support/testformat_storage.cpp
  LIBS zvframe)
