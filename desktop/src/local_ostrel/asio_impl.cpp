// The one translation unit of the desktop app that compiles Asio and Beast
// themselves; every other unit sees only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
