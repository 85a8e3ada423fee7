#pragma once
// The engine's small integer codes by name, one enum a family: what agents report and the rows store
// (event kinds and states, service types, monitoring states, host states, agent actions, statistic
// types) and what the pages show (LED colours). Config turns the codes into words; the numbers are
// those of the stored rows and the agent's reports and never change. Also the product's version and
// the oldest agent version the collector accepts.

namespace corvan {

/** The product's version, from the build's project version. */
extern const char ProductVersion[];
/** The oldest agent version that may report: AgentVersionMajor.AgentVersionMinor. */
inline constexpr int AgentVersionMajor = 5;
inline constexpr int AgentVersionMinor = 2;

/** Event kinds, one bit each, so that a service's status can hold several (Config's event table). */
enum EventKind : int {
    EventKind_None = 0x0, // "No event"
    EventKind_Checksum = 0x1,
    EventKind_ResourceLimit = 0x2,
    EventKind_Timeout = 0x4,
    EventKind_Timestamp = 0x8,
    EventKind_Size = 0x10,
    EventKind_Connection = 0x20,
    EventKind_Permissions = 0x40,
    EventKind_UID = 0x80,
    EventKind_GID = 0x100,
    EventKind_Existence = 0x200,
    EventKind_ValidType = 0x400,
    EventKind_Data = 0x800,
    EventKind_Execution = 0x1000,
    EventKind_FilesystemFlags = 0x2000,
    EventKind_Ping = 0x4000,
    EventKind_Content = 0x8000,
    EventKind_VigilInstance = 0x10000, // the agent itself started, stopped or restarted
    EventKind_Action = 0x20000,
    EventKind_PID = 0x40000,
    EventKind_PPID = 0x80000,
    EventKind_VigilHeartbeat = 0x100000, // raised by the server when an agent falls silent
    EventKind_Status = 0x200000,
    EventKind_Uptime = 0x400000,
    EventKind_Link = 0x800000,
    EventKind_Speed = 0x1000000,
    EventKind_Saturation = 0x2000000,
    EventKind_ByteIn = 0x4000000,
    EventKind_ByteOut = 0x8000000,
    EventKind_PacketIn = 0x10000000,
    EventKind_PacketOut = 0x20000000,
    EventKind_All = 0x7FFFFFFF // "All events"
};

/** The state of an event. */
enum EventState : int {
    EventState_Succeeded = 0,
    EventState_Failed = 1,
    EventState_Changed = 2,
    EventState_NotChanged = 3,
    EventState_Initializing = 4,
    EventState_Last = EventState_Initializing
};

/** Service types; a service-type mask has bit n set for type n. */
enum ServiceType : int {
    ServiceType_Filesystem = 0,
    ServiceType_Directory = 1,
    ServiceType_File = 2,
    ServiceType_Process = 3,
    ServiceType_Host = 4,
    ServiceType_System = 5,
    ServiceType_Fifo = 6,
    ServiceType_Program = 7,
    ServiceType_Net = 8,
    ServiceType_Last = ServiceType_Net
};

/** A service's monitoring state: 0, or bits. */
enum MonitoringState : int {
    MonitoringState_NotMonitored = 0,
    MonitoringState_Monitored = 0x1,
    MonitoringState_Initializing = 0x2,
    MonitoringState_Waiting = 0x4,
    MonitoringState_Last = 0x7 // all bits
};

/** A service's monitoring mode; the same value in its on-reboot setting means the same. */
enum MonitoringMode : int { MonitoringMode_Manual = 2 };

/** A host's status. */
enum HostStatus : int { HostStatus_Active = 0, HostStatus_Inactive = 1, HostStatus_Ignored = 2, HostStatus_Last = HostStatus_Ignored };

/** Actions that an agent did or is asked to do. */
enum Action : int {
    Action_Ignored = 0,
    Action_Alert = 1,
    Action_Restart = 2,
    Action_Stop = 3,
    Action_Exec = 4,
    Action_Unmonitor = 5,
    Action_Start = 6,
    Action_Monitor = 7,
    Action_Last = Action_Monitor
};

/** The LED colour of a host or a service. */
enum Led : int { Led_Red = 0, Led_Yellow = 1, Led_Green = 2, Led_Grey = 3 };

/** Statistic types: what a statistic measures (Statistics' descriptions, by type). */
enum StatisticsType : int {
    StatisticsType_LoadAverage = 0,
    StatisticsType_CpuUser = 1,
    StatisticsType_CpuSystem = 2,
    StatisticsType_CpuWait = 3,
    StatisticsType_MemoryPercent = 4,
    StatisticsType_MemoryKilobyte = 5,
    StatisticsType_SwapPercent = 6,
    StatisticsType_SwapKilobyte = 7,
    StatisticsType_ProcessCpuPercent = 8,
    StatisticsType_ProcessCpuPercentTotal = 9,
    StatisticsType_ProcessMemoryPercent = 10,
    StatisticsType_ProcessMemoryPercentTotal = 11,
    StatisticsType_ProcessMemoryKilobyte = 12,
    StatisticsType_ProcessMemoryKilobyteTotal = 13,
    StatisticsType_ProcessChildren = 14,
    StatisticsType_PortResponseTime = 15,
    StatisticsType_UnixResponseTime = 16,
    StatisticsType_PingResponseTime = 17,
    StatisticsType_SpacePercent = 18,
    StatisticsType_SpaceUsage = 19,
    StatisticsType_SpaceTotal = 20,
    StatisticsType_InodePercent = 21,
    StatisticsType_InodeUsage = 22,
    StatisticsType_InodeTotal = 23,
    StatisticsType_ProgramStatus = 24,
    StatisticsType_Flags = 25,
    StatisticsType_Mode = 26,
    StatisticsType_Uid = 27,
    StatisticsType_Gid = 28,
    StatisticsType_Size = 29,
    StatisticsType_Pid = 30,
    StatisticsType_ParentPid = 31,
    StatisticsType_Checksum = 32,
    StatisticsType_Timestamp = 33,
    StatisticsType_ProcessUptime = 34,
    StatisticsType_ProgramOutput = 35,
    StatisticsType_LinkState = 36,
    StatisticsType_LinkSpeed = 37,
    StatisticsType_LinkDuplex = 38,
    StatisticsType_DownloadBytes = 39,
    StatisticsType_DownloadBytesTotal = 40,
    StatisticsType_DownloadPackets = 41,
    StatisticsType_DownloadPacketsTotal = 42,
    StatisticsType_DownloadErrors = 43,
    StatisticsType_DownloadErrorsTotal = 44,
    StatisticsType_UploadBytes = 45,
    StatisticsType_UploadBytesTotal = 46,
    StatisticsType_UploadPackets = 47,
    StatisticsType_UploadPacketsTotal = 48,
    StatisticsType_UploadErrors = 49,
    StatisticsType_UploadErrorsTotal = 50,
    StatisticsType_Downtime = 51,
    StatisticsType_ProcessThreads = 52,
    StatisticsType_FilesystemType = 53,
    StatisticsType_FilesystemReadBytes = 54,
    StatisticsType_FilesystemReadBytesTotal = 55,
    StatisticsType_FilesystemReadOperations = 56,
    StatisticsType_FilesystemReadOperationsTotal = 57,
    StatisticsType_FilesystemWriteBytes = 58,
    StatisticsType_FilesystemWriteBytesTotal = 59,
    StatisticsType_FilesystemWriteOperations = 60,
    StatisticsType_FilesystemWriteOperationsTotal = 61,
    StatisticsType_FilesystemServiceTimeRead = 62,
    StatisticsType_FilesystemServiceTimeWrite = 63,
    StatisticsType_FilesystemServiceTimeWait = 64,
    StatisticsType_FilesystemServiceTimeRun = 65,
    StatisticsType_FilesystemServiceTime = 66,
    StatisticsType_ProcessReadBytes = 67,
    StatisticsType_ProcessReadBytesTotal = 68,
    StatisticsType_ProcessReadOperations = 69,
    StatisticsType_ProcessReadOperationsTotal = 70,
    StatisticsType_ProcessWriteBytes = 71,
    StatisticsType_ProcessWriteBytesTotal = 72,
    StatisticsType_ProcessWriteOperations = 73,
    StatisticsType_ProcessWriteOperationsTotal = 74,
    StatisticsType_CertificateValidDays = 75,
    StatisticsType_AccessTimestamp = 76,
    StatisticsType_ChangeTimestamp = 77,
    StatisticsType_ModificationTimestamp = 78,
    StatisticsType_IPAddressChange = 79, // the addresses an agent reported from
    StatisticsType_Last = StatisticsType_IPAddressChange
};

} // namespace corvan
