// The activated job as the service sees it (one message of the gateway's
// ActivateJobs stream), independent of the wire types.
#pragma once

#include <cstdint>
#include <string>

namespace service::zeebe {

struct ActivatedJob {
  int64_t key = 0;                 // identifies the job in complete and fail commands
  std::string type;                // job type
  int64_t processInstanceKey = 0;
  std::string bpmnProcessId;       // process identifier, shown in log records
  int32_t processDefinitionVersion = 0;
  int64_t processDefinitionKey = 0;
  std::string elementId;           // result variables are stored under it
  int64_t elementInstanceKey = 0;
  std::string customHeaders;       // JSON object of texts; "config" holds the task configuration
  std::string worker;
  int32_t retries = 0;             // retries left; a fail command sends one less
  int64_t deadline = 0;            // Unix epoch milliseconds when the job's lock ends
  std::string variables;           // JSON object of the process variables
  std::string tenantId;
};

}  // namespace service::zeebe
