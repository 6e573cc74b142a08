#pragma once

// The HTTP message values under the API's own names, so that the router and every handler say
// `Request` and `Response`.

#include "http/message.hpp"

namespace corvantide::api {

using http::Header;
using http::header_name_equals;
using http::kApplicationJson;
using http::kTextPlain;
using http::Method;
using http::method_name;
using http::parse_method;
using http::Request;
using http::Response;

}  // namespace corvantide::api
