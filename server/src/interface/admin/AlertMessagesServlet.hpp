#pragma once
// The message formats' administration on "/admin/alert/messages/*": administrators read and change the
// alerts' sender, their content type and the queue's flush interval and events per message. The queue
// row and the three formats change in one transaction; the cached formats take the new values only once
// it committed, and "message settings change" is announced after that.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminAlertMessagesServlet(vrel::Wrapper *wrapper);

} // namespace corvan
