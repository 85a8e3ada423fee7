-- corvan database, schema version 26, SQLite.
--
-- Load it with scripts/create-db.sh, which also gives the built-in users their passwords: the
-- rows below carry the locked value '!', which no password verifies against.
--
-- Ids are written by the server from its own sequence, so no table auto-increments. Child rows
-- outlive their parents on purpose (events, services and statistics of a deleted host, members of
-- deleted groups and roles) except in the alert-rule family and the stored message queue, whose
-- children go with their parent. SQLite enforces foreign keys only on connections that ask for it,
-- so those deletions cascade through triggers here.

-- Several server threads write at once; WAL keeps readers and writers from blocking each other.
-- The mode is stored in the file.
PRAGMA journal_mode=WAL;

BEGIN;

-- Settings: exactly one row.
-- sequencemark: the id sequence hands out no id above it without raising it first.
CREATE TABLE corvan (
    schemaversion INTEGER NOT NULL,
    welcome INTEGER NOT NULL DEFAULT 0,
    programtimeout INTEGER NOT NULL DEFAULT 300,
    purgeevents INTEGER NOT NULL DEFAULT 10,
    purgeanalytics INTEGER NOT NULL DEFAULT 9,
    skew INTEGER NOT NULL DEFAULT 3,
    auditdefaultpasswords INTEGER NOT NULL DEFAULT 1,
    auditmd5passwords INTEGER NOT NULL DEFAULT 1,
    checkvigilversion INTEGER NOT NULL DEFAULT 0,
    checkcorvanversion INTEGER NOT NULL DEFAULT 0,
    sequencemark INTEGER NOT NULL DEFAULT 0
);

-- Stored HTTP sessions. id is the SHA-256 (64 hex characters) of the session id, never the id.
CREATE TABLE session (
    id TEXT NOT NULL PRIMARY KEY,
    context TEXT NOT NULL,
    ctime INTEGER NOT NULL,
    atime INTEGER NOT NULL,
    itime INTEGER NOT NULL,
    authtype TEXT,
    principal TEXT,
    data BLOB
);
CREATE INDEX session_context_atime ON session (context, atime);

-- Hosts, services and their groups.
CREATE TABLE host (
    id INTEGER NOT NULL PRIMARY KEY,
    created_at INTEGER,
    updated_at INTEGER,
    incarnation INTEGER,
    status INTEGER NOT NULL DEFAULT 0,
    nameid INTEGER,
    keepname INTEGER NOT NULL DEFAULT 0,
    vigilid TEXT,
    ipaddrin TEXT,
    ipaddrout TEXT,
    portin INTEGER,
    portout INTEGER,
    uname TEXT,
    password TEXT,
    sslin INTEGER,
    sslout INTEGER,
    description TEXT,
    poll INTEGER,
    startdelay INTEGER,
    controlfilenameid INTEGER,
    statusmodified INTEGER NOT NULL DEFAULT 0,
    servicemodified INTEGER NOT NULL DEFAULT 0,
    serviceskew INTEGER NOT NULL DEFAULT -1,
    serviceup INTEGER NOT NULL DEFAULT 0,
    servicedown INTEGER NOT NULL DEFAULT 0,
    serviceunmonitorauto INTEGER NOT NULL DEFAULT 0,
    serviceunmonitormanual INTEGER NOT NULL DEFAULT 0,
    version TEXT,
    platformname TEXT,
    platformrelease TEXT,
    platformversion TEXT,
    platformmachine TEXT,
    platformcpu INTEGER,
    platformmemory INTEGER,
    platformswap INTEGER,
    platformuptime INTEGER NOT NULL DEFAULT -1,
    statusheartbeat INTEGER NOT NULL DEFAULT 1
);
-- Not unique: a database holding an agent identity twice must still load.
CREATE INDEX host_vigilid ON host (vigilid);
-- The distinct platform names and machines (the map) are read in order from these alone.
CREATE INDEX host_platformname ON host (platformname);
CREATE INDEX host_platformmachine ON host (platformmachine);

CREATE TABLE service (
    id INTEGER NOT NULL PRIMARY KEY,
    created_at INTEGER,
    updated_at INTEGER,
    nameid INTEGER,
    hostid INTEGER,
    status INTEGER NOT NULL DEFAULT 0,
    statushint INTEGER NOT NULL DEFAULT 0,
    type INTEGER,
    monitoringstate INTEGER,
    monitoringmode INTEGER,
    onreboot INTEGER,
    statusmodified INTEGER,
    everytype INTEGER NOT NULL DEFAULT 0,
    everycyclenumber INTEGER NOT NULL DEFAULT 0,
    everycyclecounter INTEGER NOT NULL DEFAULT 0,
    everycron TEXT
);
CREATE INDEX service_hostid ON service (hostid);
-- The distinct service names and types of every host (the map) are read from this alone.
CREATE INDEX service_nameid_type ON service (nameid, type);

CREATE TABLE servicegroup (
    id INTEGER NOT NULL PRIMARY KEY,
    nameid INTEGER,
    hostid INTEGER
);
CREATE INDEX servicegroup_hostid ON servicegroup (hostid);

CREATE TABLE groupedservices (
    servicegroupid INTEGER NOT NULL,
    service_nameid INTEGER NOT NULL
);
CREATE INDEX groupedservices_servicegroupid ON groupedservices (servicegroupid);
CREATE INDEX groupedservices_service_nameid ON groupedservices (service_nameid);

-- Names of hosts, services, groups and control files. Not unique: names differing only in case
-- are distinct, and the load tolerates repeated texts.
CREATE TABLE name (
    id INTEGER NOT NULL PRIMARY KEY,
    name TEXT
);

CREATE TABLE hostgroup (
    id INTEGER NOT NULL PRIMARY KEY,
    nameid INTEGER
);

CREATE TABLE groupedhost (
    groupid INTEGER NOT NULL,
    hostid INTEGER NOT NULL,
    origin INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX groupedhost_groupid ON groupedhost (groupid);
CREATE INDEX groupedhost_hostid ON groupedhost (hostid);

-- Events.
CREATE TABLE event (
    id INTEGER NOT NULL PRIMARY KEY,
    hostid INTEGER,
    serviceid INTEGER,
    collectedsec INTEGER,
    collectedusec INTEGER,
    service_nameid INTEGER,
    servicetype INTEGER,
    event INTEGER,
    state INTEGER,
    action INTEGER,
    message TEXT,
    active INTEGER NOT NULL DEFAULT 0,
    hasnotice INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX event_collected ON event (collectedsec, collectedusec, id);
CREATE INDEX event_hostid_collectedsec ON event (hostid, collectedsec);
CREATE INDEX event_hostid_active ON event (hostid, active, service_nameid, event);
CREATE INDEX event_active_event ON event (active, event);
CREATE INDEX event_event_collectedsec ON event (event, collectedsec);

CREATE TABLE eventfilter (
    eventid INTEGER NOT NULL,
    userid INTEGER
);
CREATE INDEX eventfilter_eventid ON eventfilter (eventid);
CREATE INDEX eventfilter_userid ON eventfilter (userid);

CREATE TABLE eventnotice (
    eventid INTEGER NOT NULL,
    date INTEGER,
    uname TEXT,
    notice TEXT
);
CREATE INDEX eventnotice_eventid ON eventnotice (eventid);

-- Statistics.
CREATE TABLE statistics (
    id INTEGER NOT NULL PRIMARY KEY,
    serviceid INTEGER,
    type INTEGER,
    datatype INTEGER,
    descriptor TEXT NOT NULL DEFAULT ''
);
CREATE INDEX statistics_serviceid ON statistics (serviceid);

CREATE TABLE statistics_aggregate_1m (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_2m (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_15m (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_30m (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_1h (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_2h (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_4h (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_12h (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_1d (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_3d (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_7d (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_14d (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE TABLE statistics_aggregate_4w (statisticsid INTEGER NOT NULL, collectedsec INTEGER NOT NULL, value_avg REAL, count INTEGER);
CREATE INDEX statistics_aggregate_1m_statisticsid ON statistics_aggregate_1m (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_1m_collectedsec ON statistics_aggregate_1m (collectedsec);
CREATE INDEX statistics_aggregate_2m_statisticsid ON statistics_aggregate_2m (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_2m_collectedsec ON statistics_aggregate_2m (collectedsec);
CREATE INDEX statistics_aggregate_15m_statisticsid ON statistics_aggregate_15m (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_15m_collectedsec ON statistics_aggregate_15m (collectedsec);
CREATE INDEX statistics_aggregate_30m_statisticsid ON statistics_aggregate_30m (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_30m_collectedsec ON statistics_aggregate_30m (collectedsec);
CREATE INDEX statistics_aggregate_1h_statisticsid ON statistics_aggregate_1h (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_1h_collectedsec ON statistics_aggregate_1h (collectedsec);
CREATE INDEX statistics_aggregate_2h_statisticsid ON statistics_aggregate_2h (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_2h_collectedsec ON statistics_aggregate_2h (collectedsec);
CREATE INDEX statistics_aggregate_4h_statisticsid ON statistics_aggregate_4h (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_4h_collectedsec ON statistics_aggregate_4h (collectedsec);
CREATE INDEX statistics_aggregate_12h_statisticsid ON statistics_aggregate_12h (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_12h_collectedsec ON statistics_aggregate_12h (collectedsec);
CREATE INDEX statistics_aggregate_1d_statisticsid ON statistics_aggregate_1d (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_1d_collectedsec ON statistics_aggregate_1d (collectedsec);
CREATE INDEX statistics_aggregate_3d_statisticsid ON statistics_aggregate_3d (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_3d_collectedsec ON statistics_aggregate_3d (collectedsec);
CREATE INDEX statistics_aggregate_7d_statisticsid ON statistics_aggregate_7d (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_7d_collectedsec ON statistics_aggregate_7d (collectedsec);
CREATE INDEX statistics_aggregate_14d_statisticsid ON statistics_aggregate_14d (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_14d_collectedsec ON statistics_aggregate_14d (collectedsec);
CREATE INDEX statistics_aggregate_4w_statisticsid ON statistics_aggregate_4w (statisticsid, collectedsec);
CREATE INDEX statistics_aggregate_4w_collectedsec ON statistics_aggregate_4w (collectedsec);

CREATE TABLE statistics_string (
    statisticsid INTEGER NOT NULL,
    collectedsec INTEGER NOT NULL,
    value TEXT
);
CREATE INDEX statistics_string_statisticsid ON statistics_string (statisticsid, collectedsec);
CREATE INDEX statistics_string_collectedsec ON statistics_string (collectedsec);

CREATE TABLE statistics_events (
    timeframe INTEGER NOT NULL,
    hostid INTEGER,
    state INTEGER,
    count INTEGER
);
CREATE INDEX statistics_events_state_timeframe ON statistics_events (state, timeframe);

-- Users and roles. Role rows and memberships stay when their role or user is deleted.
CREATE TABLE users (
    id INTEGER NOT NULL PRIMARY KEY,
    uname TEXT NOT NULL UNIQUE,
    password TEXT,
    fullname TEXT,
    title TEXT,
    email TEXT,
    phone TEXT,
    mobile TEXT,
    imname TEXT,
    imtype TEXT,
    image TEXT,
    refresh INTEGER
);

CREATE TABLE roles (
    id INTEGER NOT NULL PRIMARY KEY,
    role TEXT NOT NULL,
    description TEXT,
    admin INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    builtin INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE rolerow (
    id INTEGER NOT NULL PRIMARY KEY,
    roleid INTEGER NOT NULL
);
CREATE INDEX rolerow_roleid ON rolerow (roleid);

CREATE TABLE rolerowhost (rolerowid INTEGER NOT NULL, hostid INTEGER NOT NULL);
CREATE INDEX rolerowhost_rolerowid ON rolerowhost (rolerowid);
CREATE INDEX rolerowhost_hostid ON rolerowhost (hostid);

CREATE TABLE rolerowhostgroup (rolerowid INTEGER NOT NULL, hostgroupid INTEGER NOT NULL);
CREATE INDEX rolerowhostgroup_rolerowid ON rolerowhostgroup (rolerowid);
CREATE INDEX rolerowhostgroup_hostgroupid ON rolerowhostgroup (hostgroupid);

CREATE TABLE rolerowpermission (rolerowid INTEGER NOT NULL, permission INTEGER NOT NULL);
CREATE INDEX rolerowpermission_rolerowid ON rolerowpermission (rolerowid);

CREATE TABLE userroles (userid INTEGER NOT NULL, roleid INTEGER NOT NULL);
CREATE INDEX userroles_userid ON userroles (userid);
CREATE INDEX userroles_roleid ON userroles (roleid);

-- Alert rules, their actions and the action queue: children go with their parent.
CREATE TABLE rule (
    id INTEGER NOT NULL PRIMARY KEY,
    created_at INTEGER,
    updated_at INTEGER,
    description TEXT,
    active INTEGER NOT NULL DEFAULT 1,
    operator INTEGER
);

CREATE TABLE rulerow (
    id INTEGER NOT NULL PRIMARY KEY,
    ruleid INTEGER NOT NULL
);
CREATE INDEX rulerow_ruleid ON rulerow (ruleid);

CREATE TABLE rulerowhost (rulerowid INTEGER NOT NULL, hostid INTEGER NOT NULL);
CREATE INDEX rulerowhost_rulerowid ON rulerowhost (rulerowid);
CREATE INDEX rulerowhost_hostid ON rulerowhost (hostid);

CREATE TABLE rulerowhostgroup (rulerowid INTEGER NOT NULL, hostgroupid INTEGER NOT NULL);
CREATE INDEX rulerowhostgroup_rulerowid ON rulerowhostgroup (rulerowid);
CREATE INDEX rulerowhostgroup_hostgroupid ON rulerowhostgroup (hostgroupid);

CREATE TABLE rulerowservice (rulerowid INTEGER NOT NULL, service_nameid INTEGER NOT NULL);
CREATE INDEX rulerowservice_rulerowid ON rulerowservice (rulerowid);

CREATE TABLE rulerowservicegroup (rulerowid INTEGER NOT NULL, servicegroup_nameid INTEGER NOT NULL);
CREATE INDEX rulerowservicegroup_rulerowid ON rulerowservicegroup (rulerowid);

CREATE TABLE rulerowstate (rulerowid INTEGER NOT NULL, eventstate INTEGER NOT NULL);
CREATE INDEX rulerowstate_rulerowid ON rulerowstate (rulerowid);

-- eventid holds an event kind bit, not an event row.
CREATE TABLE rulerowevent (rulerowid INTEGER NOT NULL, eventid INTEGER NOT NULL);
CREATE INDEX rulerowevent_rulerowid ON rulerowevent (rulerowid);

CREATE TABLE actionrow (
    id INTEGER NOT NULL PRIMARY KEY,
    ruleid INTEGER NOT NULL,
    action INTEGER NOT NULL,
    repetition INTEGER,
    timeout INTEGER
);
CREATE INDEX actionrow_ruleid ON actionrow (ruleid);
CREATE INDEX actionrow_action ON actionrow (action);

-- A user or alert-service id in decimal, a mail or XMPP address, or a command line.
CREATE TABLE actionrowtarget (actionrowid INTEGER NOT NULL, target TEXT);
CREATE INDEX actionrowtarget_actionrowid ON actionrowtarget (actionrowid);

-- id: from the id sequence, so that the options of an action are read in the order they were written.
CREATE TABLE actionrowoption (actionrowid INTEGER NOT NULL, name TEXT, value TEXT, id INTEGER NOT NULL DEFAULT 0);
CREATE INDEX actionrowoption_actionrowid ON actionrowoption (actionrowid);

-- No key: refreshing a rule may queue the same action for the same event again.
CREATE TABLE actionqueue (
    actionrowid INTEGER NOT NULL,
    eventid INTEGER NOT NULL,
    created_at INTEGER,
    process_at INTEGER
);
CREATE INDEX actionqueue_actionrowid ON actionqueue (actionrowid);
CREATE INDEX actionqueue_eventid ON actionqueue (eventid);

CREATE TRIGGER rule_delete AFTER DELETE ON rule BEGIN
    DELETE FROM rulerow WHERE ruleid = OLD.id;
    DELETE FROM actionrow WHERE ruleid = OLD.id;
END;
CREATE TRIGGER rulerow_delete AFTER DELETE ON rulerow BEGIN
    DELETE FROM rulerowhost WHERE rulerowid = OLD.id;
    DELETE FROM rulerowhostgroup WHERE rulerowid = OLD.id;
    DELETE FROM rulerowservice WHERE rulerowid = OLD.id;
    DELETE FROM rulerowservicegroup WHERE rulerowid = OLD.id;
    DELETE FROM rulerowstate WHERE rulerowid = OLD.id;
    DELETE FROM rulerowevent WHERE rulerowid = OLD.id;
END;
CREATE TRIGGER actionrow_delete AFTER DELETE ON actionrow BEGIN
    DELETE FROM actionrowtarget WHERE actionrowid = OLD.id;
    DELETE FROM actionrowoption WHERE actionrowid = OLD.id;
    DELETE FROM actionqueue WHERE actionrowid = OLD.id;
END;

-- Alert messaging.
CREATE TABLE messagequeue (
    flush INTEGER NOT NULL,
    maxmsgsize INTEGER NOT NULL,
    maxmsgevents INTEGER NOT NULL,
    deferredsize INTEGER NOT NULL,
    retry INTEGER NOT NULL,
    minbackoff INTEGER NOT NULL,
    maxbackoff INTEGER NOT NULL
);

CREATE TABLE message (
    id INTEGER NOT NULL PRIMARY KEY,
    type INTEGER NOT NULL,
    contenttype TEXT,
    sendername TEXT,
    senderaddress TEXT,
    subject TEXT,
    body TEXT,
    created INTEGER,
    retry INTEGER
);

-- Written positionally: keep exactly these two columns in this order.
CREATE TABLE messagerecipients (
    messageid INTEGER NOT NULL,
    recipient TEXT
);
CREATE INDEX messagerecipients_messageid ON messagerecipients (messageid);

CREATE TRIGGER message_delete AFTER DELETE ON message BEGIN
    DELETE FROM messagerecipients WHERE messageid = OLD.id;
END;

CREATE TABLE mailserver (
    id INTEGER NOT NULL PRIMARY KEY,
    hostname TEXT,
    port INTEGER,
    uname TEXT,
    password TEXT,
    usessl INTEGER NOT NULL DEFAULT 0,
    isdefault INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE jabberserver (
    id INTEGER NOT NULL PRIMARY KEY,
    hostname TEXT,
    port INTEGER,
    uname TEXT,
    password TEXT,
    isdefault INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE messageformat (
    id INTEGER NOT NULL PRIMARY KEY,
    description TEXT,
    sendername TEXT,
    senderaddress TEXT,
    subjectsingle TEXT,
    subjectmulti TEXT,
    txtheader TEXT,
    txtbody TEXT,
    txtfooter TEXT,
    htmlheader TEXT,
    htmlbody TEXT,
    htmlfooter TEXT,
    contenttype INTEGER NOT NULL DEFAULT 1,
    isdefault INTEGER NOT NULL DEFAULT 0
);

-- Its ids come from the server's sequence like those of the tables above.
CREATE TABLE alertservice (
    id INTEGER NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    endpoint TEXT,
    apikey TEXT,
    script TEXT,
    expanded TEXT,
    created_at INTEGER
);

-- Seed rows (the same in every dialect). The server's first id is one above the largest seed id.
INSERT INTO corvan (schemaversion, welcome, programtimeout, purgeevents, purgeanalytics, skew,
                    auditdefaultpasswords, auditmd5passwords, checkvigilversion, checkcorvanversion)
VALUES (26, 1, 300, 10, 9, 3, 1, 1, 0, 0);

INSERT INTO messagequeue (flush, maxmsgsize, maxmsgevents, deferredsize, retry, minbackoff, maxbackoff)
VALUES (60, 1048576, 200, 1000, 10, 60, 1800);

INSERT INTO messageformat (id, description, sendername, senderaddress, subjectsingle, subjectmulti,
                           txtheader, txtbody, txtfooter, htmlheader, htmlbody, htmlfooter, contenttype, isdefault)
VALUES (1, 'Alert message', 'Corvan', 'corvan@$HOST', '$HOST: $SERVICE $EVENT', 'Corvan: $COUNT events',
        '', 'Date:        $DATE
Host:        $HOST
Service:     $SERVICE
Event:       $EVENT
Action:      $ACTION
Description: $DESCRIPTION

', '',
        '<html><body>', '<p><b>$DATE</b> &mdash; $HOST: $SERVICE<br>
Event: $EVENT<br>
Action: $ACTION<br>
Description: $DESCRIPTION</p>
', '</body></html>', 1, 1);
INSERT INTO messageformat (id, description, sendername, senderaddress, subjectsingle, subjectmulti,
                           txtheader, txtbody, txtfooter, htmlheader, htmlbody, htmlfooter, contenttype, isdefault)
VALUES (2, 'Test message', 'Corvan', 'corvan@$HOST', 'Corvan test message', '',
        '', 'This is a test message from Corvan. If you can read it, alerts can reach you.
', '', '', '', '', 1, 0);
INSERT INTO messageformat (id, description, sendername, senderaddress, subjectsingle, subjectmulti,
                           txtheader, txtbody, txtfooter, htmlheader, htmlbody, htmlfooter, contenttype, isdefault)
VALUES (3, 'Too many events notice', 'Corvan', 'corvan@$HOST', 'Corvan: too many events', '',
        '', 'Too many events for one message. See the events report for the full list.
', '', '<html><body>', '<p>Too many events for one message. See the events report for the full list.</p>
', '</body></html>', 1, 0);

-- The administrators' role needs no role rows: admin grants everything. The agents' role grants
-- "Collector access" (1) on every host (a row naming no host and no host group).
INSERT INTO roles (id, role, description, admin, active, builtin)
VALUES (4, 'admin', 'Administrators: full access', 1, 1, 1);
INSERT INTO roles (id, role, description, admin, active, builtin)
VALUES (5, 'collector', 'Agents: may post reports for every host and add new hosts', 0, 1, 1);
INSERT INTO rolerow (id, roleid) VALUES (6, 5);
INSERT INTO rolerowpermission (rolerowid, permission) VALUES (6, 1);

INSERT INTO users (id, uname, password, fullname, refresh) VALUES (7, 'admin', '!', 'Administrator', 0);
INSERT INTO users (id, uname, password, fullname, refresh) VALUES (8, 'vigil', '!', 'Vigil agent', 0);
INSERT INTO userroles (userid, roleid) VALUES (7, 4);
INSERT INTO userroles (userid, roleid) VALUES (8, 5);

COMMIT;
