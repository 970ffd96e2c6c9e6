-- The first advanced-report engine: the reporting views registered as data sources, and the
-- templates, runs and schedules it left behind (read, edited and deleted; never created any more).

CREATE TABLE IF NOT EXISTS report_dataSources (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL,
  enabled TINYINT(1) NOT NULL DEFAULT 0,
  schema_definition LONGTEXT NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_report_datasources_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_templates (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  createdByID BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  name VARCHAR(255) NOT NULL DEFAULT '',
  pages LONGTEXT NOT NULL,
  description TEXT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_report_templates_fb (foodbankID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_run (
  id BIGINT NOT NULL AUTO_INCREMENT,
  template_id BIGINT NOT NULL,
  reportPath VARCHAR(1024) NOT NULL DEFAULT '',
  reportBucket VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  ranBy BIGINT NOT NULL DEFAULT 0,
  public TINYINT(1) NOT NULL DEFAULT 0,
  args LONGTEXT NOT NULL,
  status INT NOT NULL DEFAULT 1,
  lastUpdate BIGINT NOT NULL DEFAULT 0,
  errorMsg TEXT NULL,
  PRIMARY KEY (id),
  KEY idx_report_run_template (template_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_cron (
  id BIGINT NOT NULL AUTO_INCREMENT,
  reportID BIGINT NOT NULL,
  cron TEXT NULL,
  public TINYINT(1) NOT NULL DEFAULT 0,
  emailDetails TEXT NULL,
  lastRun BIGINT NOT NULL DEFAULT 0,
  nextRun BIGINT NOT NULL DEFAULT 0,
  createdByID BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_report_cron_report (reportID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
