// Asio's functions that are not templates, compiled once for the whole program (the build defines
// BOOST_ASIO_SEPARATE_COMPILATION, so no other unit compiles them).
#include <boost/asio/impl/src.hpp>
