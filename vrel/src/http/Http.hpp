#pragma once
// The codes shared by the request lexer, the request, the body store and the filter chain.

namespace vrel {

/** The request methods the server understands; HttpRequest::getMethod names them. */
enum HttpMethodCode { HTTP_GET = 0, HTTP_POST, HTTP_HEAD, HTTP_PUT, HTTP_DELETE, HTTP_TRACE, HTTP_OPTIONS };

/** How a request body is parsed, from its Content-Type; urlencoded also without one. */
enum HttpContentKind { HTTP_URLENCODED = 0, HTTP_MULTIPART, HTTP_XML, HTTP_JSON };

} // namespace vrel
