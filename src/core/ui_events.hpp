#pragma once
// The kinds of event that background work posts to the window's UI event
// queue (core/ui_event_queue.hpp). Posts and reactions name them from here.
namespace kavori::ui_events {

// Requests: the long poll's new ones (array), the full refresh (array), one
// new request to announce (object), a local approval uploaded (operation id),
// a review edit saved by the service (request id).
inline constexpr char REFRESHED[] = "refreshed";
inline constexpr char REFRESHED_FULL[] = "refreshed_full";
inline constexpr char TOAST[] = "toast";
inline constexpr char SYNCED[] = "synced";
inline constexpr char REQUEST_SAVED[] = "request_saved";
// Tasks: one made by an approval (object), one result uploaded (task id), the
// event feed applied (counts), the waiting tasks pulled (counts).
inline constexpr char TASK_NEW[] = "task_new";
inline constexpr char TASK_SYNCED[] = "task_synced";
inline constexpr char TASK_EVENTS_SYNCED[] = "task_events_synced";
inline constexpr char WAITING_TASKS_PULLED[] = "waiting_tasks_pulled";
// The official e-mail channel: its counts changed; one PDF uploaded (task id).
inline constexpr char OFFICIAL_EMAIL_STATUS[] = "official_email_status";
inline constexpr char OFFICIAL_EMAIL_UPLOADED[] = "official_email_uploaded";
// The window: announcements cached, the password changed elsewhere (text),
// the start-up update check ended or made a decision (its object), a failure
// to show (text).
inline constexpr char SIDEBAR_ANNOUNCEMENTS_SYNCED[] = "sidebar_announcements_synced";
inline constexpr char PASSWORD_CHANGED[] = "password_changed";
inline constexpr char UPDATE_CHECK_FINISHED[] = "update_check_finished";
inline constexpr char UPDATE_DECISION_CHECKED[] = "update_decision_checked";
inline constexpr char ERROR_MESSAGE[] = "error";
// The service answered (true) or a poll or pass could not reach it (false).
inline constexpr char SERVER_REACHED[] = "server_reached";

}  // namespace kavori::ui_events
