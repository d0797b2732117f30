# The picture library (picture/): header first, limits, one decode, fitting.
zv_add_gtest(test_picture SOURCES test_picture.cpp LIBS zvpicture)
