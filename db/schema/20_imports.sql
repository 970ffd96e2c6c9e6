-- Data import: jobs staged from an uploaded file and the outcome of each of their rows.

-- One import job. mode stays '' until the job is run; detected_kind is what the upload read the
-- file as ("csv" or "json"), so that processing reads it the same way.
CREATE TABLE IF NOT EXISTS import_jobs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  created_by BIGINT NOT NULL,
  type VARCHAR(16) NOT NULL,
  status VARCHAR(16) NOT NULL,
  mode VARCHAR(16) NOT NULL DEFAULT '',
  detected_kind VARCHAR(8) NOT NULL DEFAULT '',
  mapping MEDIUMTEXT NULL,
  s3_file_key VARCHAR(255) NULL,
  total_rows INT NULL,
  processed_rows INT NULL,
  skipped_rows INT NULL,
  error_rows INT NULL,
  execution_time_ms BIGINT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  completed_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_import_jobs_foodbank (foodbank_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Row outcomes, only ever inserted; the report reads a job's skipped and error rows by row number.
CREATE TABLE IF NOT EXISTS import_job_rows (
  id BIGINT NOT NULL AUTO_INCREMENT,
  job_id BIGINT NOT NULL,
  rNumber INT NOT NULL,
  status VARCHAR(16) NOT NULL,
  reason TEXT NULL,
  raw_data TEXT NULL,
  PRIMARY KEY (id),
  KEY idx_import_job_rows_job (job_id, rNumber)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
