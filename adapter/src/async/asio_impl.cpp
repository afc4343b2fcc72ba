// The one translation unit that compiles Asio's and Beast's out-of-line parts (separate compilation),
// so other files include only declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
