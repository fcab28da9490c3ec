/*
 * Collects analytics records in memory and sends them in batches. The public calls encode a record
 * on the caller's thread and append its text to the queue; a report, started by the loop, by Flush
 * or by Close, swaps the queue out, adds heartbeats and totals, and uploads the batch or saves it
 * to the folder for a later try. One mutex, mu_, guards the queue, the sessions and the current
 * user for short moments, while report_mu_ is held through a whole report. Where both are needed,
 * report_mu_ is taken first.
 */
#include "analytics/analytics_service.h"

#include <fmt/format.h>

#include <utility>

#include "analytics/analytics_config.h"
#include "analytics/batch_files.h"
#include "analytics/batch_upload.h"
#include "analytics/distinct_id.h"
#include "analytics/handles.h"
#include "util/file.h"

namespace analytics {
namespace {

constexpr mode_t kDirectoryMode = 0777;

}  // namespace

// Start is called once the shared pointer exists, and has to run before Close, which uses the loop
// without a null check.
std::shared_ptr<IAnalytics> NewService(std::shared_ptr<util::Logger> logger,
                                       sysutil::LaunchConfig system, std::string directory,
                                       ServiceOptions options) {
  auto service = std::make_shared<Analytics>(std::move(logger), std::move(system),
                                             std::move(directory), std::move(options));
  service->Start();
  return service;
}

Analytics::Analytics(std::shared_ptr<util::Logger> logger, sysutil::LaunchConfig system,
                     std::string directory, ServiceOptions options)
    : logger_(std::move(logger)),
      system_(std::move(system)),
      directory_(std::move(directory)),
      options_(std::move(options)) {}

// The loop's callback uses this object, so the loop stops before the members go. Nothing is
// reported here: records still queued are lost unless Close ran.
Analytics::~Analytics() {
  if (loop_) loop_->Stop();
}

// Failures here are logged and the service runs on; if the settings can't be loaded, enabled_
// keeps its initial value.
void Analytics::Start() {
  if (util::Error err = util::MakeDirectories(directory_, kDirectoryMode)) {
    LogErr(util::Wrapf(err, "failed to create analytics directory {}", directory_));
  }
  // Done before the loop exists, so no periodic report can be writing a temporary file that this
  // would delete.
  BatchRemoveTemporaryFiles(directory_);
  util::Result<bool> enabled = LoadConfig(directory_);
  if (enabled.ok()) {
    const std::lock_guard lock(mu_);
    enabled_ = *enabled;
  } else {
    LogErr(util::Wrap(enabled.error(), "failed to load analytics config"));
  }
  // Created last, because its callback may run a report that needs the folder and the enabled_
  // setting.
  loop_ = std::make_unique<ReportLoop>(options_.report_interval, [this] { Report(); });
}

// The time limit starts before the wait for the mutex, so that wait uses up part of it. A second
// caller blocks until the first is done, then returns without another report.
void Analytics::Close() {
  const auto end = std::chrono::steady_clock::now() + options_.close_time_limit;
  const std::lock_guard close_lock(close_mu_);
  if (closed_) return;
  // A report under way keeps its batch as a file when its upload is cut short; the last
  // report below then tries to send it once more.
  abort_uploads_.request_stop();
  loop_->Stop();
  // Passes an empty stop token: the one from abort_uploads_ has been triggered for good and would
  // cut this last upload short too.
  Report(end, {});
  closed_ = true;
}

void Analytics::Flush() { Report(); }

// The handle keeps only the id. The user becomes the current one inside QueueIdentify, and only if
// the record could be encoded.
std::shared_ptr<IAnalyticsUser> Analytics::Identify(const User& user) {
  QueueIdentify(user.id, user.properties);
  return std::make_shared<AnalyticsUser>(shared_from_this(), user.id);
}

void Analytics::RemoteEvent(const analytics::RemoteEvent& event) {
  // The ids alone are copied: the properties may be long.
  std::string user_id = event.user_id;
  std::string parent_session_id = event.parent_session_id;
  {
    // Both defaults are read under one lock, so the user and the parent session belong to the same
    // moment.
    const std::lock_guard lock(mu_);
    if (user_id.empty()) user_id = last_user_distinct_id_;
    if (parent_session_id.empty() && first_session_) {
      parent_session_id = first_session_->session_id;
    }
  }
  // An id that is still empty is logged, and the event is queued all the same.
  if (user_id.empty()) LogError(util::NewError("no current user for processing event"));
  QueueEvent(user_id, event.identifier, parent_session_id, event.properties);
}

void Analytics::RemoteIdentify(const analytics::RemoteIdentify& identify) {
  std::string user_id = identify.user_id;
  if (user_id.empty()) {
    const std::lock_guard lock(mu_);
    user_id = last_user_distinct_id_;
  }
  if (user_id.empty()) LogError(util::NewError("no current user for processing identify"));
  QueueIdentify(user_id, identify.properties);
}

void Analytics::RemoteSession(const analytics::RemoteSession& session) {
  SessionRef ref{session.user_id, session.session_id, session.identifier,
                 session.parent_session_id};
  {
    const std::lock_guard lock(mu_);
    if (ref.user_id.empty()) ref.user_id = last_user_distinct_id_;
    if (ref.parent_session_id.empty() && first_session_) {
      ref.parent_session_id = first_session_->session_id;
    }
  }
  if (ref.user_id.empty()) LogError(util::NewError("no current user for processing session"));
  QueueSession(ref, session.ended, session.properties);
}

// Report takes both mutexes itself, so neither may be held when it is called; that is why the old
// value is read in a scope of its own.
void Analytics::SetEnabled(bool enabled) {
  bool was_enabled;
  {
    const std::lock_guard lock(mu_);
    was_enabled = enabled_;
  }
  // What is queued was meant to be sent: send it before uploads stop.
  if (was_enabled && !enabled) Report();

  // Under the report mutex so that no pass over the folder meets the settings file's
  // temporary copy and takes it for a batch.
  const std::lock_guard report_lock(report_mu_);
  {
    const std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  // If the save fails, the new choice still holds in this process, but the file doesn't have it
  // for the next start.
  if (util::Error err = SaveConfig(directory_, enabled)) {
    LogErr(util::Wrap(err, "failed to save analytics config"));
  }
}

template <typename PropertySource>
void Analytics::QueueIdentify(const std::string& user_id, const PropertySource& properties) {
  std::optional<std::string> text = Encode(RequestIdentify{user_id, {}, {}}, properties,
                                           "failed to marshal analytics identify request");
  if (!text) return;
  // The lambda refers to the caller's id, which is fine because Append runs it before returning.
  Append(kEntryIdentify, std::move(*text), [&] { last_user_distinct_id_ = user_id; });
}

template <typename PropertySource>
void Analytics::QueueEvent(const std::string& user_id, const std::string& identifier,
                           const std::string& parent_session_id, const PropertySource& properties) {
  std::optional<std::string> text =
      Encode(RequestEvent{user_id, identifier, parent_session_id, {}, {}}, properties,
             "failed to marshal analytics event request");
  if (!text) return;
  Append(kEntryEvent, std::move(*text), [] {});
}

template <typename PropertySource>
void Analytics::QueueSession(const SessionRef& session, bool ended,
                             const PropertySource& properties) {
  std::optional<std::string> text = Encode(RequestSession{session, ended, {}, {}}, properties,
                                           "failed to marshal analytics session request");
  if (!text) return;
  // The session table changes under the same lock that queues the record, so a report sees both or
  // neither.
  Append(kEntrySession, std::move(*text), [&] {
    if (ended) {
      sessions_.erase(session.session_id);
      // No other active session moves up at once. If A was first and B is also active, ending A
      // leaves no first session until B or another session queues a record that is not ended.
      if (first_session_ && first_session_->session_id == session.session_id) {
        first_session_.reset();
      }
    } else {
      // A later record with the same id replaces the table's entry, while first_session_ keeps the
      // copy it was given.
      sessions_.insert_or_assign(session.session_id, session);
      if (!first_session_) first_session_ = session;
    }
  });
}

// The template bodies live in this file, so other files can link only against the property types
// instantiated here; another type needs its own lines.
template void Analytics::QueueIdentify(const std::string&, const Properties&);
template void Analytics::QueueIdentify(const std::string&, const RemoteProperties&);
template void Analytics::QueueEvent(const std::string&, const std::string&, const std::string&,
                                    const Properties&);
template void Analytics::QueueEvent(const std::string&, const std::string&, const std::string&,
                                    const RemoteProperties&);
template void Analytics::QueueSession(const SessionRef&, bool, const Properties&);
template void Analytics::QueueSession(const SessionRef&, bool, const RemoteProperties&);

// Falls back to random letters when no UUID can be made, so the caller gets an id in either case.
std::string Analytics::RandomDistinctID() {
  util::Result<std::string> id = NewUUIDv4();
  if (id.ok()) return std::move(*id);
  LogErr(util::Wrap(id.error(), "failed to generate analytics uuid"));
  return RandomLetters36();
}

// Stamps the record and turns it into JSON text without holding mu_. A property that can't be
// encoded is logged and left out; only a failure of the record as a whole gives nullopt, and the
// callers then queue nothing and leave the state unchanged.
template <typename Record, typename PropertySource>
std::optional<std::string> Analytics::Encode(Record record, const PropertySource& properties,
                                             const char* failure) const {
  record.time = RecordTime(Now());
  std::vector<util::Error> failures;
  record.properties = EncodeProperties(properties, &failures);
  LogErrors(failures);
  util::Result<std::string> text = EncodeRequest(std::move(record));
  if (!text.ok()) {
    LogError(util::Wrap(text.error(), failure));
    return std::nullopt;
  }
  return std::move(*text);
}

// Runs the update and queues the text in one critical section. The update therefore must not call
// anything that takes mu_.
void Analytics::Append(std::string_view type, std::string text,
                       const std::function<void()>& update) {
  bool report_now;
  {
    const std::lock_guard lock(mu_);
    update();
    queue_bytes_ += text.size();
    queue_.push_back(RequestBatchEntry{std::string(type), std::move(text)});
    // The count falls back to zero only when a report takes the queue, so each append past the
    // limit asks again. The request itself is made after the lock is released.
    report_now = queue_bytes_ > kEarlyReportBytes;
  }
  if (report_now) RequestEarlyReport();
}

void Analytics::RequestEarlyReport() {
  if (loop_) loop_->RequestReport();
}

void Analytics::Report() { Report(std::nullopt, abort_uploads_.get_token()); }

// Holds report_mu_ to the end, so reports run one after another, but lets go of mu_ before the
// upload, so callers can go on queuing during a slow one.
void Analytics::Report(std::optional<std::chrono::steady_clock::time_point> end,
                       std::stop_token stop) {
  const std::lock_guard report_lock(report_mu_);
  RequestBatch batch;
  bool enabled;
  std::vector<util::Error> failures;
  {
    const std::lock_guard lock(mu_);
    // With active sessions but an empty queue the report still goes ahead, to send their
    // heartbeats.
    if (queue_.empty() && sessions_.empty()) return;
    const std::string time = RecordTime(Now());
    for (const auto& [session_id, session] : sessions_) {
      // A heartbeat is a session record that is not ended and has no properties.
      util::Result<std::string> heartbeat = EncodeRequest(RequestSession{session, false, {}, time});
      if (!heartbeat.ok()) {
        failures.push_back(util::Wrap(heartbeat.error(), "failed to marshal session heartbeat"));
        continue;
      }
      // Heartbeats are not the callers' bytes: they stay out of the byte count.
      queue_.push_back(RequestBatchEntry{std::string(kEntrySession), std::move(*heartbeat)});
    }
    total_bytes_ += queue_bytes_;
    // The extra one is the totals record added below. With a first session, 3 queued events and 2
    // heartbeats make 5 entries, so the count grows by 6.
    total_count_ += queue_.size() + 1;
    if (first_session_) {
      // The values are already JSON text; a plain decimal number needs no further encoding.
      const EncodedProperties totals{{"analytics.send.bytes", std::to_string(total_bytes_)},
                                     {"analytics.send.count", std::to_string(total_count_)}};
      util::Result<std::string> text =
          EncodeRequest(RequestSession{*first_session_, false, totals, time});
      if (text.ok()) {
        queue_.push_back(RequestBatchEntry{std::string(kEntrySession), std::move(*text)});
      } else {
        failures.push_back(util::Wrap(text.error(), "failed to marshal session report"));
      }
    }
    // The queue is emptied whatever enabled_ says, so records gathered while uploading is off are
    // discarded here rather than piling up.
    batch.batch = std::exchange(queue_, {});
    queue_bytes_ = 0;
    enabled = enabled_;
  }
  LogErrors(failures);
  if (enabled) UploadOrSave(batch, end, stop);
}

// Sends batches left over from earlier reports first, then the new one. A new batch that can't be
// sent goes to the folder, where the next pass finds it.
void Analytics::UploadOrSave(const RequestBatch& batch,
                             std::optional<std::chrono::steady_clock::time_point> end,
                             std::stop_token stop) {
  const auto pass_deadline =
      end.value_or(std::chrono::steady_clock::now() + options_.upload_time_limit);
  const BatchUploader upload{
      .destination = [this, pass_deadline] { return BatchWebAddress(system_, pass_deadline); },
      .send =
          [this, pass_deadline, stop](const std::string& base, const RequestBatch& saved) {
            return BatchPutToWeb(system_, base, saved, pass_deadline, stop);
          }};
  // A failed pass is only logged, so old batches can't keep the new one from being tried.
  if (util::Error err = BatchUploadDirectory(directory_, upload,
                                             DirectoryPassLimits{.deadline = pass_deadline})) {
    LogError(util::Wrap(err, "failed to upload past analytics"));
  }

  // Without a given end, the new batch gets a fresh limit, however long the folder pass took: with
  // a limit of 10 s the two together may take about 20 s. With an end, both share it.
  const auto deadline = end.value_or(std::chrono::steady_clock::now() + options_.upload_time_limit);
  if (util::Error err = BatchUploadToWeb(system_, batch, deadline, stop)) {
    LogError(util::Wrap(err, "failed to report analytics"));
    int dropped = 0;
    if (util::Error saved = BatchSaveToDirectory(directory_, batch, Now(),
                                                 options_.max_saved_batch_bytes, &dropped)) {
      LogError(util::Wrap(saved, "failed to save analytics"));
    }
    if (dropped > 0 && logger_) {
      logger_->Warning(fmt::format(
          "analytics: dropped {} saved batches, oldest first, to keep them within {} bytes",
          dropped, options_.max_saved_batch_bytes));
    }
  }
}

// A clock given in the options sets record times and is passed along when a batch is saved; the
// deadlines read steady_clock directly and ignore it.
std::chrono::system_clock::time_point Analytics::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

void Analytics::LogError(const util::Error& err) const {
  if (logger_) logger_->Error("analytics: " + err.Message());
}

void Analytics::LogErrors(const std::vector<util::Error>& errors) const {
  for (const util::Error& err : errors) LogError(err);
}

void Analytics::LogErr(const util::Error& err) const {
  if (logger_) logger_->Err(err);
}

}  // namespace analytics
