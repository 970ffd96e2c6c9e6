-- Partner pickups and compliance. Dates are YYYY-MM-DD text, which orders them by date.

-- A food bank's own compliance metric definition (value_type 0 text, 1 whole number, 2 decimal).
CREATE TABLE IF NOT EXISTS community_partner_compliance_metric (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  metric_key VARCHAR(128) NOT NULL,
  label VARCHAR(255) NOT NULL DEFAULT '',
  value_type INT NOT NULL DEFAULT 0,
  created_by BIGINT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  deleted_at BIGINT NULL,
  PRIMARY KEY (id),
  KEY idx_cp_compliance_metric_fb (foodbank_id, deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A weekly pickup slot of a donor food bank: a weekday (0 Sunday .. 6 Saturday), a start and end
-- wall-clock time in the food bank's zone within one day, and the pickups one dated occurrence
-- takes. Deleted outright; bookings keep its id.
CREATE TABLE IF NOT EXISTS community_partner_pickup_slot (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id INT NOT NULL,
  day_of_week INT NOT NULL,
  start_hour INT NOT NULL,
  start_minute INT NOT NULL,
  end_hour INT NOT NULL,
  end_minute INT NOT NULL,
  max_pickups INT NOT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_cpps_fb (foodbank_id, day_of_week, start_hour, start_minute)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One booked occurrence of a weekly pickup slot for one partner request, kept as history once it
-- ends. A request has at most one BOOKED booking: booked_request_id is the request id only while
-- the booking is BOOKED, and NULLs may repeat in the unique key.
CREATE TABLE IF NOT EXISTS community_partner_pickup_booking (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id INT NOT NULL,
  request_id BIGINT NOT NULL,
  pickup_slot_id BIGINT NOT NULL,
  pickup_date CHAR(10) NOT NULL,
  pickups INT NOT NULL DEFAULT 1,
  status VARCHAR(16) NOT NULL DEFAULT 'BOOKED',
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL DEFAULT 0,
  cancelled_at BIGINT NULL,
  cancelled_reason VARCHAR(32) NULL,
  booked_request_id BIGINT AS (CASE WHEN status = 'BOOKED' THEN request_id ELSE NULL END) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_cppb_booked_request (booked_request_id),
  KEY idx_cppb_request (request_id),
  KEY idx_cppb_slot_date (foodbank_id, pickup_slot_id, pickup_date, status),
  KEY idx_cppb_slot_booked (pickup_slot_id, pickup_date, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One compliance value of a pickup wave. Default values (item_count, weight_kg, location) are
-- captured when the wave is confirmed and carry default_key; custom values carry the metric they
-- answer and who recorded them. Exactly one of metric_id and default_key is set; values are text.
CREATE TABLE IF NOT EXISTS community_partner_compliance_value (
  id BIGINT NOT NULL AUTO_INCREMENT,
  fulfillment_id BIGINT NOT NULL,
  foodbank_id INT NOT NULL,
  metric_id BIGINT NULL,
  default_key VARCHAR(32) NULL,
  value TEXT NOT NULL,
  recorded_by BIGINT NULL,
  recorded_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_cpcv_fulfillment (fulfillment_id),
  KEY idx_cpcv_fb_metric (foodbank_id, metric_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
