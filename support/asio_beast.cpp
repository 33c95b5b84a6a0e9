// The compiled parts of Boost.Asio and Boost.Beast, built once here rather than
// inline in every source that uses them (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set for all users by the morvek-asio target).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
