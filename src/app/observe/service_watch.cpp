/*
 * Turns worker and job callbacks into metric updates, heartbeat changes and the supervisor's ready
 * signal. Construction registers a heartbeat per handler thread and one for the poller; the
 * handler callbacks later pick theirs by thread index. Outcomes, stages and script paths are
 * mapped case by case, so the metrics' enums need not share the numbering of the callers' enums.
 * The one flag that changes here limits the ready signal to a single call.
 */
#include "app/observe/service_watch.h"

#include "service/systemd/notify.h"

namespace app::observe {

namespace metrics = service::metrics;
namespace flow = service::flow;

ServiceWatch::ServiceWatch(metrics::Metrics& m, metrics::Health& h, int concurrency,
                           std::chrono::milliseconds job_budget, std::chrono::milliseconds poll_budget)
    : metrics_(m), health_(h), job_budget_(job_budget), poll_budget_(poll_budget) {
  // The position in handlers_ is the thread number the Handler callbacks receive: a concurrency of
  // 3 gives "handler 0" to "handler 2". Zero registers none, and those callbacks then do nothing.
  for (int i = 0; i < concurrency; ++i) handlers_.push_back(health_.Register("handler " + std::to_string(i)));
  poller_ = health_.Register("poller");
}

void ServiceWatch::JobDone(Outcome outcome, std::chrono::steady_clock::duration took) {
  // An outcome without a case here would go uncounted, yet its duration would still be recorded
  // below.
  switch (outcome) {
    case Outcome::Completed: metrics_.JobHandled(metrics::JobOutcome::Completed); break;
    case Outcome::FailedTransient: metrics_.JobHandled(metrics::JobOutcome::FailedTransient); break;
    case Outcome::FailedPermanent: metrics_.JobHandled(metrics::JobOutcome::FailedPermanent); break;
  }
  metrics_.JobDuration(took);
}

void ServiceWatch::StageDone(Stage stage, std::chrono::steady_clock::duration took) {
  switch (stage) {
    case Stage::Templating: metrics_.StageDuration(metrics::Stage::Templating, took); break;
    case Stage::Platform: metrics_.StageDuration(metrics::Stage::Platform, took); break;
    case Stage::DingTalk: metrics_.StageDuration(metrics::Stage::DingTalk, took); break;
  }
}

void ServiceWatch::OnEvaluation(const flow::ScriptEvaluation& e) {
  metrics::ScriptPath path = metrics::ScriptPath::None;
  switch (e.path) {
    case flow::ScriptPath::LongLived: path = metrics::ScriptPath::LongLived; break;
    case flow::ScriptPath::Fresh: path = metrics::ScriptPath::Fresh; break;
    case flow::ScriptPath::Naive: path = metrics::ScriptPath::Naive; break;
    case flow::ScriptPath::None: break;
  }
  // Value is the starting point, so an outcome without a case below would be counted as Value; a
  // new enumerator needs its own line.
  metrics::ScriptOutcome outcome = metrics::ScriptOutcome::Value;
  switch (e.outcome) {
    case flow::ScriptOutcome::Value: break;
    case flow::ScriptOutcome::PlainText: outcome = metrics::ScriptOutcome::PlainText; break;
    case flow::ScriptOutcome::Failed: outcome = metrics::ScriptOutcome::Failed; break;
    case flow::ScriptOutcome::TimeLimit: outcome = metrics::ScriptOutcome::TimeLimit; break;
    case flow::ScriptOutcome::MemoryLimit: outcome = metrics::ScriptOutcome::MemoryLimit; break;
    case flow::ScriptOutcome::TooLarge: outcome = metrics::ScriptOutcome::TooLarge; break;
  }
  metrics_.ScriptEvaluation(path, outcome);
}

void ServiceWatch::PollSucceeded(int /*jobs*/) {
  health_.PollSucceeded();
  // The supervisor hears "ready" once the gateway answered for the first time.
  if (!ready_told_.exchange(true)) service::systemd::Ready();
}

void ServiceWatch::PollFailed(const service::errors::Error& err) {
  health_.PollFailed(err.Text());
  metrics_.PollFailure();
}

void ServiceWatch::JobsActivated(int n) { metrics_.JobsActivated(n); }

void ServiceWatch::QueueChanged(int queued, int inFlight) {
  metrics_.SetJobsQueued(queued);
  metrics_.SetJobsInFlight(inFlight);
}

void ServiceWatch::HandlerIdle(int thread) {
  // Indices outside the vector are ignored: with 4 handlers, both -1 and 4 do nothing.
  if (thread >= 0 && static_cast<size_t>(thread) < handlers_.size()) handlers_[thread]->Idle();
}

void ServiceWatch::HandlerBusy(int thread) {
  if (thread >= 0 && static_cast<size_t>(thread) < handlers_.size()) handlers_[thread]->Busy(job_budget_);
}

void ServiceWatch::HandlerStopped(int thread) {
  // The heartbeat stays in the vector, so the indices of the other threads do not shift.
  if (thread >= 0 && static_cast<size_t>(thread) < handlers_.size()) handlers_[thread]->Leave();
}

// A turn of the poller may block in a long poll: alive for as long as one may last.
void ServiceWatch::PollerAlive() { poller_->Busy(poll_budget_); }

void ServiceWatch::JobsHandedBack(int n) {
  // JobHandled takes no count, hence one call per job; zero or a negative n records nothing. No
  // duration is recorded for these jobs, unlike in JobDone.
  for (int i = 0; i < n; ++i) metrics_.JobHandled(metrics::JobOutcome::HandedBack);
}

void ServiceWatch::DingTalkAnswer(int64_t errcode) { metrics_.DingTalkAnswer(errcode); }

}  // namespace app::observe
