// The one translation unit that compiles Asio and Beast themselves; every
// other unit sees only their declarations (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
