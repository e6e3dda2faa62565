// What the job route tells an observer (metrics) about each job: its
// outcome, its duration, the time of each stage and every script evaluation.
// Every call comes from the job's handler thread and must be cheap.
#pragma once

#include <chrono>

#include "service/flow/templater.h"

namespace app::job {

class JobObserver : public service::flow::ScriptObserver {
 public:
  enum class Outcome { Completed, FailedTransient, FailedPermanent };
  enum class Stage { Templating, Platform, DingTalk };

  virtual void JobDone(Outcome /*outcome*/, std::chrono::steady_clock::duration /*took*/) {}
  virtual void StageDone(Stage /*stage*/, std::chrono::steady_clock::duration /*took*/) {}
  void OnEvaluation(const service::flow::ScriptEvaluation& /*evaluation*/) override {}
};

}  // namespace app::job
