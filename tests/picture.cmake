# The picture library (libzvpicture) through its own interface, as a host uses it.
zv_add_gtest(test_picture SOURCES test_picture.cpp LIBS zvpicture)
