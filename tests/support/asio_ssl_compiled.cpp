// Asio's TLS functions that are not templates, compiled once for the test programs (the build
// defines BOOST_ASIO_SEPARATE_COMPILATION; only the test fakes speak TLS through Asio).
#include <boost/asio/ssl/impl/src.hpp>
