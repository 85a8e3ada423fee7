#pragma once
// The administration of the servers that alerts go out through: mail servers on "/admin/alert/mail/*"
// (table mailserver) and XMPP servers on "/admin/alert/jabber/*" (table jabberserver). Administrators
// list, create, update and delete them and test a server's settings with a real login; each change is
// committed, then announced ("mailserver change", "jabberserver change") so the alert manager reloads its
// clients. Passwords are write-only: no answer carries one, an empty password on update keeps the stored
// one, and a test may use the stored password of the server it names.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers for the mail servers. */
void CreateAdminAlertMailServlet(vrel::Wrapper *wrapper);
/** Sets the wrapper's GET and POST handlers for the XMPP servers. */
void CreateAdminAlertJabberServlet(vrel::Wrapper *wrapper);

} // namespace corvan
