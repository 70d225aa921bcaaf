// Asio's non-template code, compiled once here: every source is built with
// BOOST_ASIO_SEPARATE_COMPILATION, so the headers only declare it and no
// translation unit compiles and optimises its own inline copy.
#include <boost/asio/impl/src.hpp>
