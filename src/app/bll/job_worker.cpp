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

std::function<void()> Dingtalk::JobHandler() {
  service::zeebe::JobWorkerConfig cfg;  // the engine client's defaults, see worker.h
  cfg.jobType = app::config::C.FlowTypeName;
  std::shared_ptr<service::zeebe::JobWorker> worker = service::zeebe::JobWorker::Open(
      ZbcClient, cfg,
      [this](service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job) { handleJob(client, job); });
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
