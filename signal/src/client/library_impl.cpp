// Beast, Asio's TLS layer and Boost.URL compiled once for the whole program (their users get
// the separate-compilation defines from this library).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
