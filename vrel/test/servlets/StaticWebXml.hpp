#pragma once
// The deployment descriptor of the static-file tests: MIME types for .css, .html and .json, and the
// welcome files index.html and index.csp (tried in the reverse of that order).

namespace vrel::test {

inline const char *const StaticWebXml =
    "<web-app>"
    "<mime-mapping><extension>css</extension><mime-type>text/css</mime-type></mime-mapping>"
    "<mime-mapping><extension>html</extension><mime-type>text/html</mime-type></mime-mapping>"
    "<mime-mapping><extension>json</extension><mime-type>application/json</mime-type></mime-mapping>"
    "<welcome-file-list><welcome-file>index.html</welcome-file><welcome-file>index.csp</welcome-file>"
    "</welcome-file-list></web-app>";

} // namespace vrel::test
