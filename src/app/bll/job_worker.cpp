// The DingTalk business object's job worker: JobHandler opens the worker for
// the configured job type; handleJob runs one job through the job envelope
// with the DingTalk task handler under a fresh 10-second budget.
#include <chrono>
#include <memory>

#include "app/bll/dingtalk.h"
#include "app/config/config.h"
#include "service/zeebe/envelope.h"
#include "service/zeebe/worker.h"

namespace app::bll {

namespace {
constexpr std::chrono::seconds kJobBudget{10};
}

namespace {
// Runs each job through Dingtalk::handleJob.
class Handler : public service::zeebe::JobHandler {
 public:
  explicit Handler(Dingtalk& d) : d_(d) {}
  void Handle(service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job) override {
    d_.handleJob(client, job);
  }

 private:
  Dingtalk& d_;
};
}  // namespace

std::function<void()> Dingtalk::JobHandler() {
  service::zeebe::WorkerOptions opts;  // the engine client's defaults, see worker.h
  opts.jobType = app::config::C.FlowTypeName;
  std::shared_ptr<service::zeebe::JobWorker> worker = service::zeebe::JobWorker::Open(
      ZbcClient, opts, [this]() -> std::unique_ptr<service::zeebe::JobHandler> { return std::make_unique<Handler>(*this); });
  return [worker] {
    worker->Close();
    worker->AwaitClose();
  };
}

void Dingtalk::handleJob(service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job) {
  auto ctx = service::Context::Background().WithTimeout(kJobBudget);
  service::zeebe::Flow(ctx, client, job, APIClient, DingtalkHandler(ctx));
}

}  // namespace app::bll
