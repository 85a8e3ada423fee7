#pragma once
// Forwards a request to, or includes, another servlet of the same context: HttpRequest's
// getRequestDispatcher makes one for a path that maps to a servlet, and servlets and the form login
// use it. It lives in the request's arena.
namespace vrel {

class HttpRequest;
class HttpResponse;

class RequestDispatcher {
public:
    /** A dispatcher in the parent's arena for the wrapped copy of parent (with the new URI) and the
     *  parent's response; the copy gets the parent's URI, context path, servlet path, path info and
     *  query string as the attributes "servlet.request_uri", "servlet.context_path", ... */
    static RequestDispatcher *alloc(HttpRequest *parent, HttpRequest *wrapped);

    /** Runs the wrapped request in place of the parent's, on a cleared response; false, changing
     *  nothing, when the response is already committed. */
    bool forward();
    /** Runs the wrapped request into the response, which keeps its status and headers meanwhile. */
    bool include();

private:
    RequestDispatcher(HttpRequest *request, HttpResponse *response) noexcept : request_(request), response_(response) {}
    void run(bool forwarding);

    HttpRequest *request_;
    HttpResponse *response_;
};

} // namespace vrel
