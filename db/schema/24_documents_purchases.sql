-- Policy documents with per-volunteer rights, review requests and reviews; purchase receipts with
-- their lines and payments, and the stores they name (the stores are maintained outside this
-- system and only read here). The currencies live in 14_partners.sql.

-- One policy document; its file lives in the application bucket under s3Path.
CREATE TABLE IF NOT EXISTS Documents (
  id BIGINT NOT NULL AUTO_INCREMENT,
  uploader BIGINT NOT NULL,
  uploadTime BIGINT NOT NULL DEFAULT 0,
  s3Path VARCHAR(1024) NOT NULL,
  name VARCHAR(512) NOT NULL,
  foodbankID BIGINT NOT NULL,
  fileType VARCHAR(16) NOT NULL,
  deletedAt BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_documents_foodbank (foodbankID, deletedAt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- 0 no access, 1 read, 2 read and write.
CREATE TABLE IF NOT EXISTS DocumentPermissions (
  documentID BIGINT NOT NULL,
  volunteerID BIGINT NOT NULL,
  permissions INT NOT NULL,
  UNIQUE KEY uq_documentpermissions_pair (documentID, volunteerID),
  KEY idx_documentpermissions_volunteer (volunteerID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A second request for the same pair replaces the first one's due date and interval.
CREATE TABLE IF NOT EXISTS documentReviewRequests (
  id BIGINT NOT NULL AUTO_INCREMENT,
  documentID BIGINT NOT NULL,
  volunteerID BIGINT NOT NULL,
  reviewBy BIGINT NOT NULL,
  expireFreq BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uq_documentreviewrequests_pair (documentID, volunteerID),
  KEY idx_documentreviewrequests_volunteer (volunteerID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per acknowledgement, never updated.
CREATE TABLE IF NOT EXISTS documentReviews (
  id BIGINT NOT NULL AUTO_INCREMENT,
  documentID BIGINT NOT NULL,
  volunteerID BIGINT NOT NULL,
  reviewTime BIGINT NOT NULL,
  clientAddress VARCHAR(64) NOT NULL DEFAULT '',
  userAgent VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_documentreviews_pair (documentID, volunteerID, reviewTime),
  KEY idx_documentreviews_volunteer (volunteerID, documentID, reviewTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A store of purchases; fbID NULL or 0 is a store shared by all food banks.
CREATE TABLE IF NOT EXISTS stores (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fbID BIGINT NULL,
  store_name VARCHAR(255) NOT NULL,
  price_scraper VARCHAR(255) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A purchase receipt. processing_state: 1 queued or parsing, 0 verified, -1 failed, -3 abandoned
-- by the parser.
CREATE TABLE IF NOT EXISTS receipts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  store_id BIGINT NOT NULL,
  foodBankID BIGINT NOT NULL,
  purchase_date BIGINT NOT NULL,
  total_cost DECIMAL(20,6) NOT NULL DEFAULT 0,
  tax DECIMAL(20,6) NOT NULL DEFAULT 0,
  preTax DECIMAL(20,6) NOT NULL DEFAULT 0,
  image_path VARCHAR(1024) NOT NULL,
  processing_state INT NOT NULL,
  currency_id BIGINT NOT NULL,
  autoProcessed TINYINT(1) NOT NULL DEFAULT 0,
  parsedDetails LONGTEXT NOT NULL,
  lastUpdate BIGINT NOT NULL,
  userID BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_receipts_foodbank (foodBankID, purchase_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS purchased_items (
  id BIGINT NOT NULL AUTO_INCREMENT,
  receipt_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  qty BIGINT NOT NULL,
  unit_price DECIMAL(20,6) NOT NULL,
  total_line_price DECIMAL(20,6) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_purchased_items_receipt (receipt_id),
  KEY idx_purchased_items_item (item_id, receipt_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS receipt_payments (
  id BIGINT NOT NULL AUTO_INCREMENT,
  type INT NOT NULL,
  foodBankID BIGINT NOT NULL,
  receiptID BIGINT NULL,
  payment_details TEXT NOT NULL,
  amount DOUBLE NOT NULL,
  PRIMARY KEY (id),
  KEY idx_receipt_payments_receipt (receiptID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
