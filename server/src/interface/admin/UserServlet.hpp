#pragma once
// The users administration: administrators list, create, change and delete user accounts, set their
// role memberships and upload their pictures; every logged-in user shows and changes their own account.
// Start-up registers it on "/admin/users/*" and "/api/2/admin/users/*".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** The fewest characters of a new password. */
constexpr int MinPasswordLength = 8;

/** Refuses a password that the users administration would not store: missing, longer than its field
 *  or shorter than MinPasswordLength characters; ServletException "password: ..." with the form check's
 *  texts. The wizard and corvan-admin check new passwords with it too. */
void CheckNewPassword(const char *password);

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminUserServlet(vrel::Wrapper *wrapper);

} // namespace corvan
