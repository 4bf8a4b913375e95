// The one translation unit that compiles standalone asio's implementation for this library.
#include <asio/impl/src.hpp>
