<?cs def:navlink(key, href, label) ?><li><a href="<?cs var:href ?>"<?cs if:Page.nav == key ?> aria-current="page"<?cs /if ?>><?cs var:label ?></a></li><?cs /def ?><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="csrf-token" content="<?cs var:html_escape(Request.CSRFToken) ?>">
<title><?cs var:html_escape(Page.title) ?> - Corvan</title>
<link rel="icon" href="/assets/icon.png">
<link rel="stylesheet" href="/assets/corvan.css">
<?cs if:Page.chart ?><link rel="stylesheet" href="/vendor/uplot/uPlot.min.css">
<?cs /if ?><?cs if:Request.RemoteUser ?><script type="module" src="/js/layout.js"></script><?cs /if ?>
<?cs if:Page.script ?><script type="module" src="/js/pages/<?cs var:url_escape(Page.script) ?>.js"></script>
<?cs # The modules the page's script imports (Page.modules.NAME, charts' too), fetched at once rather than an import level at a time. ?>
<link rel="modulepreload" href="/js/dom.js"><link rel="modulepreload" href="/js/api.js">
<?cs each:m = Page.modules ?><link rel="modulepreload" href="/js/<?cs var:url_escape(name(m)) ?>.js">
<?cs /each ?><?cs if:Page.chart ?><link rel="modulepreload" href="/js/chart.js"><link rel="modulepreload" href="/js/units.js"><link rel="modulepreload" href="/vendor/uplot/uPlot.esm.js">
<?cs /if ?><?cs /if ?></head>
<body data-user-id="<?cs var:html_escape(Request.Param.RemoteUserId) ?>" data-admin="<?cs var:html_escape(Request.Param.IsAdmin) ?>">
<a class="skip" href="#content">Skip to content</a>
<header class="top">
 <div class="top-bar">
  <a class="brand" href="/index.csp"><img src="/assets/logo.svg" alt=""> Corvan</a>
<?cs # An error page answered before any login (a refused form) offers no menu and no account. ?>
<?cs if:Request.RemoteUser ?>
  <button type="button" class="secondary menu-toggle button-link" aria-controls="nav" aria-expanded="false">Menu</button>
  <nav id="nav" class="nav" aria-label="Main">
   <ul>
    <?cs call:navlink("dashboard", "/index.csp", "Dashboard") ?>
    <?cs call:navlink("hosts", "/status/hosts/", "Host status") ?>
    <li class="group"><a href="/reports/events/"<?cs if:Page.nav == "events" || Page.nav == "uptime" || Page.nav == "analytics" ?> aria-current="page"<?cs /if ?>>Reports</a>
     <ul>
      <?cs call:navlink("events", "/reports/events/", "Events") ?>
      <?cs call:navlink("uptime", "/reports/uptime/", "Uptime") ?>
      <?cs call:navlink("analytics", "/reports/analytics/", "Analytics") ?>
     </ul></li>
<?cs if:Request.Param.IsAdmin == "1" ?>
    <li class="group" id="admin-menu"><a href="/admin/general/"<?cs if:Page.section == "admin" ?> aria-current="page"<?cs /if ?>>Admin</a>
     <ul>
      <?cs call:navlink("general", "/admin/general/", "General") ?>
      <?cs call:navlink("adminhosts", "/admin/hosts/", "Hosts") ?>
      <?cs call:navlink("groups", "/admin/groups/", "Host groups") ?>
      <?cs call:navlink("users", "/admin/users/", "Users") ?>
      <?cs call:navlink("roles", "/admin/roles/", "Roles") ?>
      <?cs call:navlink("alerts", "/admin/alerts/", "Alerts") ?>
      <?cs call:navlink("settings", "/admin/settings/", "Settings") ?>
     </ul></li>
<?cs /if ?>
   </ul>
  </nav>
  <div class="user">
   <a class="button button-link" href="/admin/users/edit?id=<?cs var:url_escape(Request.Param.RemoteUserId) ?>" id="account-link">My account (<?cs var:html_escape(Request.RemoteUser) ?>)</a>
   <form method="post" action="/session/invalidate" id="logout">
    <input type="hidden" name="CSRFToken" value="<?cs var:html_escape(Request.CSRFToken) ?>">
    <button type="submit" class="button-link">Log out</button>
   </form>
  </div>
<?cs /if ?>
 </div>
</header>
<main id="content" tabindex="-1">
<h1><?cs var:html_escape(Page.title) ?></h1>
<p id="page-message" class="message error" role="alert"></p>
