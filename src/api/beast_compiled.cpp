// Beast's functions that are not templates, compiled once for the whole program (the build defines
// BOOST_BEAST_SEPARATE_COMPILATION, so no other unit compiles them).
#include <boost/beast/src.hpp>
