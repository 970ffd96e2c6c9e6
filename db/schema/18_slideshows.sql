-- Slideshows and lobby displays.

-- A named, ordered list of slides of one food bank. Names compare byte for byte, in the unique key
-- and in the name test alike.
CREATE TABLE IF NOT EXISTS slideshow (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  unixUpdated BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_slideshow_fb_name (foodbankID, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One slide; it lives as long as some join refers to it.
CREATE TABLE IF NOT EXISTS slideshow_slides (
  id BIGINT NOT NULL AUTO_INCREMENT,
  imgPath VARCHAR(255) NOT NULL DEFAULT '',
  slideHash VARCHAR(64) NULL,
  kind VARCHAR(32) NOT NULL DEFAULT 'image',
  format VARCHAR(16) NOT NULL DEFAULT 'png',
  serverID INT NOT NULL DEFAULT -1,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A slide placed in a slideshow, with its position and seconds on screen there.
CREATE TABLE IF NOT EXISTS slideshow_slide_joins (
  slideshow_id BIGINT NOT NULL,
  slide_id BIGINT NOT NULL,
  slidePos INT NOT NULL,
  slideTime INT NOT NULL,
  PRIMARY KEY (slideshow_id, slide_id),
  KEY idx_slideshow_slide_joins_slide (slide_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A paired lobby display; Online and Version are kept up to date outside the server. Name and Token
-- are unique (rows made outside the pairing may leave them NULL).
CREATE TABLE IF NOT EXISTS SlideShowClients (
  id BIGINT NOT NULL AUTO_INCREMENT,
  Name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  Token VARCHAR(36) NULL,
  MQTTUser VARCHAR(36) NULL,
  MQTTPass VARCHAR(36) NULL,
  FoodbankID BIGINT NOT NULL,
  Online INT NOT NULL DEFAULT 0,
  Version INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_slideshowclients_foodbank (FoodbankID, Online),
  UNIQUE KEY uniq_slideshowclients_fb_name (FoodbankID, Name),
  UNIQUE KEY uniq_slideshowclients_token (Token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One presentation conversion job; the row is the only authority on its state.
CREATE TABLE IF NOT EXISTS slideshow_conversion_jobs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  volunteer_id BIGINT NOT NULL,
  slideshow_name VARCHAR(255) NOT NULL,
  s3_key VARCHAR(255) NOT NULL,
  status VARCHAR(16) NOT NULL,
  last_stage VARCHAR(32) NULL,
  error_message TEXT NULL,
  retry_count INT NOT NULL DEFAULT 0,
  traceparent VARCHAR(255) NULL,
  slideshow_id BIGINT NULL,
  claimed_at DATETIME NULL,
  completed_at DATETIME NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_slideshow_conversion_jobs_fb_created (foodbank_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
