// Boost.JSON is used header-only, and only its parser (config_decoding.cpp): the compiled parts
// the parser needs (its error codes, its stack and the memory resource behind it) live in this
// one translation unit. The rest of the library (values, serialisation and its streams) is left
// out, which keeps the C++ library's stream and locale code out of the installer's DLL.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
