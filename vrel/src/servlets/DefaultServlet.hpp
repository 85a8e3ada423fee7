#pragma once
// The servlet every context maps to "/": it serves the static files below the context's document root,
// with welcome files for directories, MIME types, validators (ETag, Last-Modified), conditional requests
// and gzip copies from the file cache. It never writes files, and never sends a server page's template
// or anything outside the document root or inside its WEB-INF directory. Contexts fill their
// "DefaultServlet" with it when they are made.

namespace vrel {

class Wrapper;

/** Sets the handlers of the default servlet; it must be a compiled-in servlet. */
void CreateDefaultServlet(Wrapper *servlet);

} // namespace vrel
