#pragma once
// The first-run wizard: while the settings row's welcome is above 0, start-up adds the filter
// "OnBoarding" to the interface, which sends administrators to the wizard under "/welcome/" until both
// built-in users ("admin" and "vigil") have a password of the administrator's choice; the wizard's
// servlet on "/welcome/2.html" and "/welcome/3.html" changes them, shows the progress, and ends
// first-run mode for good once both were changed.
#include <memory>

namespace vrel {
class Filter;
class Wrapper;
} // namespace vrel

namespace corvan {

/** The filter "OnBoarding". */
std::unique_ptr<vrel::Filter> CreateOnBoardingFilter();
/** Sets the wrapper's GET and POST handlers. */
void CreateWelcomeServlet(vrel::Wrapper *wrapper);

} // namespace corvan
