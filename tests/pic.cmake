# The PIC library, over fixtures from the PIC writer in support/.
zv_add_gtest(test_pic
  SOURCES test_pic.cpp support/picwriter.cpp)
