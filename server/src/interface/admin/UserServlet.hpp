#pragma once
// The users administration: administrators list, create, change and delete user accounts, set their
// role memberships and upload their pictures; every logged-in user shows and changes their own account.
// Start-up registers it on "/admin/users/*" and "/api/2/admin/users/*".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Refuses a password that the users administration would not store, as its form check does:
 *  ServletException with the check's text. Others that set passwords check them with it too. */
void CheckNewPassword(const char *password);

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminUserServlet(vrel::Wrapper *wrapper);

} // namespace corvan
