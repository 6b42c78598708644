// Beast and Asio's TLS layer are compiled once, here, for the whole program.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
