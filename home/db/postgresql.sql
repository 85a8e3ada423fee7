-- corvan database, schema version 26, PostgreSQL.
--
-- Load it with scripts/create-db.sh, which runs it in one transaction (by hand: psql -1 -f) and
-- also gives the built-in users their passwords: the rows below carry the locked value '!', which
-- no password verifies against.
--
-- Ids are written by the server from its own sequence, so no table auto-increments. Child rows
-- outlive their parents on purpose (events, services and statistics of a deleted host, members of
-- deleted groups and roles) except in the alert-rule family and the stored message queue, whose
-- children go with their parent through cascading foreign keys. Text sorts and compares byte for
-- byte (collation "C"), as on the other databases, whatever the database's own collation is.
-- Flags are integers, not booleans: the server writes them as 0 and 1.

SET client_min_messages = warning;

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
    sequencemark BIGINT NOT NULL DEFAULT 0
);

-- Stored HTTP sessions. id is the SHA-256 (64 hex characters) of the session id, never the id.
CREATE TABLE session (
    id VARCHAR(64) COLLATE "C" NOT NULL PRIMARY KEY,
    context TEXT COLLATE "C" NOT NULL,
    ctime BIGINT NOT NULL,
    atime BIGINT NOT NULL,
    itime INTEGER NOT NULL,
    authtype TEXT COLLATE "C",
    principal TEXT COLLATE "C",
    data BYTEA
);
CREATE INDEX session_context_atime ON session (context, atime);

-- Hosts, services and their groups.
CREATE TABLE host (
    id BIGINT NOT NULL PRIMARY KEY,
    created_at BIGINT,
    updated_at BIGINT,
    incarnation BIGINT,
    status INTEGER NOT NULL DEFAULT 0,
    nameid BIGINT,
    keepname INTEGER NOT NULL DEFAULT 0,
    vigilid TEXT COLLATE "C",
    ipaddrin TEXT COLLATE "C",
    ipaddrout TEXT COLLATE "C",
    portin INTEGER,
    portout INTEGER,
    uname TEXT COLLATE "C",
    password TEXT COLLATE "C",
    sslin INTEGER,
    sslout INTEGER,
    description TEXT COLLATE "C",
    poll INTEGER,
    startdelay INTEGER,
    controlfilenameid BIGINT,
    statusmodified BIGINT NOT NULL DEFAULT 0,
    servicemodified BIGINT NOT NULL DEFAULT 0,
    serviceskew INTEGER NOT NULL DEFAULT -1,
    serviceup INTEGER NOT NULL DEFAULT 0,
    servicedown INTEGER NOT NULL DEFAULT 0,
    serviceunmonitorauto INTEGER NOT NULL DEFAULT 0,
    serviceunmonitormanual INTEGER NOT NULL DEFAULT 0,
    version TEXT COLLATE "C",
    platformname TEXT COLLATE "C",
    platformrelease TEXT COLLATE "C",
    platformversion TEXT COLLATE "C",
    platformmachine TEXT COLLATE "C",
    platformcpu INTEGER,
    platformmemory BIGINT,
    platformswap BIGINT,
    platformuptime BIGINT NOT NULL DEFAULT -1,
    statusheartbeat INTEGER NOT NULL DEFAULT 1
);
-- Not unique: a database holding an agent identity twice must still load.
CREATE INDEX host_vigilid ON host (vigilid);
-- The distinct platform names and machines (the map) are read in order from these alone.
CREATE INDEX host_platformname ON host (platformname);
CREATE INDEX host_platformmachine ON host (platformmachine);

CREATE TABLE service (
    id BIGINT NOT NULL PRIMARY KEY,
    created_at BIGINT,
    updated_at BIGINT,
    nameid BIGINT,
    hostid BIGINT,
    status INTEGER NOT NULL DEFAULT 0,
    statushint INTEGER NOT NULL DEFAULT 0,
    type INTEGER,
    monitoringstate INTEGER,
    monitoringmode INTEGER,
    onreboot INTEGER,
    statusmodified BIGINT,
    everytype INTEGER NOT NULL DEFAULT 0,
    everycyclenumber INTEGER NOT NULL DEFAULT 0,
    everycyclecounter INTEGER NOT NULL DEFAULT 0,
    everycron TEXT COLLATE "C"
);
CREATE INDEX service_hostid ON service (hostid);
-- The distinct service names and types of every host (the map) are read from this alone.
CREATE INDEX service_nameid_type ON service (nameid, type);

CREATE TABLE servicegroup (
    id BIGINT NOT NULL PRIMARY KEY,
    nameid BIGINT,
    hostid BIGINT
);
CREATE INDEX servicegroup_hostid ON servicegroup (hostid);

CREATE TABLE groupedservices (
    servicegroupid BIGINT NOT NULL,
    service_nameid BIGINT NOT NULL
);
CREATE INDEX groupedservices_servicegroupid ON groupedservices (servicegroupid);
CREATE INDEX groupedservices_service_nameid ON groupedservices (service_nameid);

-- Names of hosts, services, groups and control files. Not unique: names differing only in case
-- are distinct, and the load tolerates repeated texts.
CREATE TABLE name (
    id BIGINT NOT NULL PRIMARY KEY,
    name TEXT COLLATE "C"
);

CREATE TABLE hostgroup (
    id BIGINT NOT NULL PRIMARY KEY,
    nameid BIGINT
);

CREATE TABLE groupedhost (
    groupid BIGINT NOT NULL,
    hostid BIGINT NOT NULL,
    origin INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX groupedhost_groupid ON groupedhost (groupid);
CREATE INDEX groupedhost_hostid ON groupedhost (hostid);

-- Events.
CREATE TABLE event (
    id BIGINT NOT NULL PRIMARY KEY,
    hostid BIGINT,
    serviceid BIGINT,
    collectedsec BIGINT,
    collectedusec BIGINT,
    service_nameid BIGINT,
    servicetype INTEGER,
    event INTEGER,
    state INTEGER,
    action INTEGER,
    message TEXT COLLATE "C",
    active INTEGER NOT NULL DEFAULT 0,
    hasnotice INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX event_collected ON event (collectedsec, collectedusec, id);
CREATE INDEX event_hostid_collectedsec ON event (hostid, collectedsec);
CREATE INDEX event_hostid_active ON event (hostid, active, service_nameid, event);
CREATE INDEX event_active_event ON event (active, event);
CREATE INDEX event_event_collectedsec ON event (event, collectedsec);

CREATE TABLE eventfilter (
    eventid BIGINT NOT NULL,
    userid BIGINT
);
CREATE INDEX eventfilter_eventid ON eventfilter (eventid);
CREATE INDEX eventfilter_userid ON eventfilter (userid);

CREATE TABLE eventnotice (
    eventid BIGINT NOT NULL,
    date BIGINT,
    uname TEXT COLLATE "C",
    notice TEXT COLLATE "C"
);
CREATE INDEX eventnotice_eventid ON eventnotice (eventid);

-- Statistics.
CREATE TABLE statistics (
    id BIGINT NOT NULL PRIMARY KEY,
    serviceid BIGINT,
    type INTEGER,
    datatype INTEGER,
    descriptor TEXT COLLATE "C" NOT NULL DEFAULT ''
);
CREATE INDEX statistics_serviceid ON statistics (serviceid);

CREATE TABLE statistics_aggregate_1m (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_2m (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_15m (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_30m (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_1h (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_2h (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_4h (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_12h (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_1d (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_3d (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_7d (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_14d (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
CREATE TABLE statistics_aggregate_4w (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value_avg DOUBLE PRECISION, count BIGINT);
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
    statisticsid BIGINT NOT NULL,
    collectedsec BIGINT NOT NULL,
    value TEXT COLLATE "C"
);
CREATE INDEX statistics_string_statisticsid ON statistics_string (statisticsid, collectedsec);
CREATE INDEX statistics_string_collectedsec ON statistics_string (collectedsec);

CREATE TABLE statistics_events (
    timeframe BIGINT NOT NULL,
    hostid BIGINT,
    state INTEGER,
    count BIGINT
);
CREATE INDEX statistics_events_state_timeframe ON statistics_events (state, timeframe);

-- Users and roles. Role rows and memberships stay when their role or user is deleted.
CREATE TABLE users (
    id BIGINT NOT NULL PRIMARY KEY,
    uname TEXT COLLATE "C" NOT NULL UNIQUE,
    password TEXT COLLATE "C",
    fullname TEXT COLLATE "C",
    title TEXT COLLATE "C",
    email TEXT COLLATE "C",
    phone TEXT COLLATE "C",
    mobile TEXT COLLATE "C",
    imname TEXT COLLATE "C",
    imtype TEXT COLLATE "C",
    image TEXT COLLATE "C",
    refresh INTEGER
);

CREATE TABLE roles (
    id BIGINT NOT NULL PRIMARY KEY,
    role TEXT COLLATE "C" NOT NULL,
    description TEXT COLLATE "C",
    admin INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    builtin INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE rolerow (
    id BIGINT NOT NULL PRIMARY KEY,
    roleid BIGINT NOT NULL
);
CREATE INDEX rolerow_roleid ON rolerow (roleid);

CREATE TABLE rolerowhost (rolerowid BIGINT NOT NULL, hostid BIGINT NOT NULL);
CREATE INDEX rolerowhost_rolerowid ON rolerowhost (rolerowid);
CREATE INDEX rolerowhost_hostid ON rolerowhost (hostid);

CREATE TABLE rolerowhostgroup (rolerowid BIGINT NOT NULL, hostgroupid BIGINT NOT NULL);
CREATE INDEX rolerowhostgroup_rolerowid ON rolerowhostgroup (rolerowid);
CREATE INDEX rolerowhostgroup_hostgroupid ON rolerowhostgroup (hostgroupid);

CREATE TABLE rolerowpermission (rolerowid BIGINT NOT NULL, permission INTEGER NOT NULL);
CREATE INDEX rolerowpermission_rolerowid ON rolerowpermission (rolerowid);

CREATE TABLE userroles (userid BIGINT NOT NULL, roleid BIGINT NOT NULL);
CREATE INDEX userroles_userid ON userroles (userid);
CREATE INDEX userroles_roleid ON userroles (roleid);

-- Alert rules, their actions and the action queue: children go with their parent.
CREATE TABLE rule (
    id BIGINT NOT NULL PRIMARY KEY,
    created_at BIGINT,
    updated_at BIGINT,
    description TEXT COLLATE "C",
    active INTEGER NOT NULL DEFAULT 1,
    operator INTEGER
);

CREATE TABLE rulerow (
    id BIGINT NOT NULL PRIMARY KEY,
    ruleid BIGINT NOT NULL,
    FOREIGN KEY (ruleid) REFERENCES rule (id) ON DELETE CASCADE
);
CREATE INDEX rulerow_ruleid ON rulerow (ruleid);

CREATE TABLE rulerowhost (
    rulerowid BIGINT NOT NULL,
    hostid BIGINT NOT NULL,
    FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
);
CREATE INDEX rulerowhost_rulerowid ON rulerowhost (rulerowid);
CREATE INDEX rulerowhost_hostid ON rulerowhost (hostid);

CREATE TABLE rulerowhostgroup (
    rulerowid BIGINT NOT NULL,
    hostgroupid BIGINT NOT NULL,
    FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
);
CREATE INDEX rulerowhostgroup_rulerowid ON rulerowhostgroup (rulerowid);
CREATE INDEX rulerowhostgroup_hostgroupid ON rulerowhostgroup (hostgroupid);

CREATE TABLE rulerowservice (
    rulerowid BIGINT NOT NULL,
    service_nameid BIGINT NOT NULL,
    FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
);
CREATE INDEX rulerowservice_rulerowid ON rulerowservice (rulerowid);

CREATE TABLE rulerowservicegroup (
    rulerowid BIGINT NOT NULL,
    servicegroup_nameid BIGINT NOT NULL,
    FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
);
CREATE INDEX rulerowservicegroup_rulerowid ON rulerowservicegroup (rulerowid);

CREATE TABLE rulerowstate (
    rulerowid BIGINT NOT NULL,
    eventstate INTEGER NOT NULL,
    FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
);
CREATE INDEX rulerowstate_rulerowid ON rulerowstate (rulerowid);

-- eventid holds an event kind bit, not an event row.
CREATE TABLE rulerowevent (
    rulerowid BIGINT NOT NULL,
    eventid INTEGER NOT NULL,
    FOREIGN KEY (rulerowid) REFERENCES rulerow (id) ON DELETE CASCADE
);
CREATE INDEX rulerowevent_rulerowid ON rulerowevent (rulerowid);

CREATE TABLE actionrow (
    id BIGINT NOT NULL PRIMARY KEY,
    ruleid BIGINT NOT NULL,
    action INTEGER NOT NULL,
    repetition INTEGER,
    timeout INTEGER,
    FOREIGN KEY (ruleid) REFERENCES rule (id) ON DELETE CASCADE
);
CREATE INDEX actionrow_ruleid ON actionrow (ruleid);
CREATE INDEX actionrow_action ON actionrow (action);

-- A user or alert-service id in decimal, a mail or XMPP address, or a command line.
CREATE TABLE actionrowtarget (
    actionrowid BIGINT NOT NULL,
    target TEXT COLLATE "C",
    FOREIGN KEY (actionrowid) REFERENCES actionrow (id) ON DELETE CASCADE
);
CREATE INDEX actionrowtarget_actionrowid ON actionrowtarget (actionrowid);

-- id: from the id sequence, so that the options of an action are read in the order they were written.
CREATE TABLE actionrowoption (
    actionrowid BIGINT NOT NULL,
    name TEXT COLLATE "C",
    value TEXT COLLATE "C",
    id BIGINT NOT NULL DEFAULT 0,
    FOREIGN KEY (actionrowid) REFERENCES actionrow (id) ON DELETE CASCADE
);
CREATE INDEX actionrowoption_actionrowid ON actionrowoption (actionrowid);

-- No key: refreshing a rule may queue the same action for the same event again.
CREATE TABLE actionqueue (
    actionrowid BIGINT NOT NULL,
    eventid BIGINT NOT NULL,
    created_at BIGINT,
    process_at BIGINT,
    FOREIGN KEY (actionrowid) REFERENCES actionrow (id) ON DELETE CASCADE
);
CREATE INDEX actionqueue_actionrowid ON actionqueue (actionrowid);
CREATE INDEX actionqueue_eventid ON actionqueue (eventid);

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
    id BIGINT NOT NULL PRIMARY KEY,
    type INTEGER NOT NULL,
    contenttype TEXT COLLATE "C",
    sendername TEXT COLLATE "C",
    senderaddress TEXT COLLATE "C",
    subject TEXT COLLATE "C",
    body TEXT COLLATE "C",
    created BIGINT,
    retry INTEGER
);

-- Written positionally: keep exactly these two columns in this order.
CREATE TABLE messagerecipients (
    messageid BIGINT NOT NULL,
    recipient TEXT COLLATE "C",
    FOREIGN KEY (messageid) REFERENCES message (id) ON DELETE CASCADE
);
CREATE INDEX messagerecipients_messageid ON messagerecipients (messageid);


CREATE TABLE mailserver (
    id BIGINT NOT NULL PRIMARY KEY,
    hostname TEXT COLLATE "C",
    port INTEGER,
    uname TEXT COLLATE "C",
    password TEXT COLLATE "C",
    usessl INTEGER NOT NULL DEFAULT 0,
    isdefault INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE jabberserver (
    id BIGINT NOT NULL PRIMARY KEY,
    hostname TEXT COLLATE "C",
    port INTEGER,
    uname TEXT COLLATE "C",
    password TEXT COLLATE "C",
    isdefault INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE messageformat (
    id BIGINT NOT NULL PRIMARY KEY,
    description TEXT COLLATE "C",
    sendername TEXT COLLATE "C",
    senderaddress TEXT COLLATE "C",
    subjectsingle TEXT COLLATE "C",
    subjectmulti TEXT COLLATE "C",
    txtheader TEXT COLLATE "C",
    txtbody TEXT COLLATE "C",
    txtfooter TEXT COLLATE "C",
    htmlheader TEXT COLLATE "C",
    htmlbody TEXT COLLATE "C",
    htmlfooter TEXT COLLATE "C",
    contenttype INTEGER NOT NULL DEFAULT 1,
    isdefault INTEGER NOT NULL DEFAULT 0
);

-- Its ids come from the server's sequence like those of the tables above.
CREATE TABLE alertservice (
    id BIGINT NOT NULL PRIMARY KEY,
    name TEXT COLLATE "C" NOT NULL,
    description TEXT COLLATE "C",
    endpoint TEXT COLLATE "C",
    apikey TEXT COLLATE "C",
    script TEXT COLLATE "C",
    expanded TEXT COLLATE "C",
    created_at BIGINT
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

