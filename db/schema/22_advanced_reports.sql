-- Advanced reports: templates with their pages and placed components, the component catalogue,
-- runs and schedules. JSON-valued columns hold the JSON text as it was received.

CREATE TABLE IF NOT EXISTS report_v2_templates (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  created_by_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  description TEXT NOT NULL,
  default_time_range TEXT NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  deleted_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_report_v2_templates_fb (foodbank_id, deleted_at, updated_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_v2_pages (
  id BIGINT NOT NULL AUTO_INCREMENT,
  template_id BIGINT NOT NULL,
  page_number INT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  width DOUBLE NOT NULL,
  height DOUBLE NOT NULL,
  is_landscape TINYINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  KEY idx_report_v2_pages_template (template_id, page_number)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_v2_placed_components (
  id BIGINT NOT NULL AUTO_INCREMENT,
  page_id BIGINT NOT NULL,
  catalog_component_id BIGINT NULL,
  component_type VARCHAR(64) NOT NULL DEFAULT '',
  x_pos DOUBLE NOT NULL DEFAULT 0,
  y_pos DOUBLE NOT NULL DEFAULT 0,
  width DOUBLE NOT NULL DEFAULT 0,
  height DOUBLE NOT NULL DEFAULT 0,
  z_index INT NOT NULL DEFAULT 0,
  title_override VARCHAR(255) NULL,
  time_range_override TEXT NULL,
  user_config TEXT NOT NULL,
  text_content MEDIUMTEXT NULL,
  image_url TEXT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  KEY idx_report_v2_components_page (page_id, z_index)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_v2_component_catalog (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL,
  description TEXT NOT NULL,
  category INT NOT NULL,
  sub_type VARCHAR(32) NOT NULL,
  default_properties TEXT NOT NULL,
  config_schema TEXT NOT NULL,
  query_key VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  sort_order INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_report_v2_catalog_query_key (query_key),
  KEY idx_report_v2_catalog_listing (enabled, category, sort_order)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_v2_runs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  template_id BIGINT NOT NULL,
  foodbank_id BIGINT NOT NULL,
  ran_by BIGINT NOT NULL,
  status INT NOT NULL,
  -- NULL for a run without a period (it reads back as the zero time).
  resolved_range_start DATETIME(6) NULL,
  resolved_range_end DATETIME(6) NULL,
  time_range_input TEXT NULL,
  report_path VARCHAR(512) NOT NULL,
  report_bucket VARCHAR(255) NOT NULL,
  error_message TEXT NULL,
  email_list TEXT NULL,
  email_subject TEXT NULL,
  email_body TEXT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  completed_at DATETIME(6) NULL,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  retry_count INT NOT NULL DEFAULT 0,
  last_stage INT NULL,
  PRIMARY KEY (id),
  KEY idx_report_v2_runs_fb (foodbank_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS report_v2_crons (
  id BIGINT NOT NULL AUTO_INCREMENT,
  template_id BIGINT NOT NULL,
  foodbank_id BIGINT NOT NULL,
  created_by_id BIGINT NOT NULL,
  cron_expression TEXT NOT NULL,
  time_range TEXT NULL,
  public TINYINT NOT NULL DEFAULT 0,
  email_subject TEXT NULL,
  email_body TEXT NULL,
  email_list TEXT NULL,
  last_run BIGINT NOT NULL DEFAULT 0,
  next_run BIGINT NOT NULL DEFAULT 0,
  enabled TINYINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  KEY idx_report_v2_crons_template (foodbank_id, template_id, created_at),
  KEY idx_report_v2_crons_due (enabled, next_run)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
