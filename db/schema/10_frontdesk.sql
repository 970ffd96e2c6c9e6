-- Front desk and client booking: who a guest or walk-in appointment is for.

CREATE TABLE IF NOT EXISTS appointment_guest_details (
  appointment_id BIGINT NOT NULL,
  neighbour_first_name VARCHAR(255) NULL,
  neighbour_last_name VARCHAR(255) NULL,
  neighbour_email VARCHAR(320) NULL,
  representative_first_name VARCHAR(255) NULL,
  representative_last_name VARCHAR(255) NULL,
  representative_email VARCHAR(320) NULL,
  verified_email VARCHAR(320) NULL,
  -- Kept by the database; the e-mail lookup matches on it.
  verified_email_normalised VARCHAR(320) GENERATED ALWAYS AS (LOWER(TRIM(verified_email))) STORED,
  email_verified_at DATETIME NULL,
  is_existing_client_claim TINYINT(1) NOT NULL DEFAULT 0,
  claimed_first_name VARCHAR(255) NULL,
  claimed_last_name VARCHAR(255) NULL,
  pending_bind_status VARCHAR(16) NULL,
  confirmed_member_id BIGINT NULL,
  confirmed_by_volunteer_id BIGINT NULL,
  confirmed_at DATETIME NULL,
  purged_at DATETIME NULL,
  PRIMARY KEY (appointment_id),
  KEY idx_guest_details_verified (verified_email),
  KEY idx_guest_details_normalised (verified_email_normalised)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
