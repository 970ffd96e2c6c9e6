// Progress events of conversion jobs for the staff pages of the job's food bank.
#include "accounts/records/permissions.h"
#include "core/server_sent_events.h"
#include "slideshows/slideshow_conversion_job.h"

namespace slideshows {

void broadcastSlideJob(const logging::Context& ctx, int64_t jobID) {
  auto job = GetSlideJobByID_DB(jobID);
  if (!job) {
    logging::Error(ctx, "Error loading slideshow conversion job for fanout", "job_id", jobID, "error", job.error());
    return;
  }
  auto n = core::ConvertMessageToFBNotification(newSlideJobProgressMessage(*job), "PPTxConversionProgressUpdate");
  core::ServerSentEventsServer().SendMessage(job->FoodbankID, accounts::PERMISSION_UPLOAD_SLIDESHOW_PPTx, n,
                                             /*isPubSub=*/false);
}

}  // namespace slideshows
