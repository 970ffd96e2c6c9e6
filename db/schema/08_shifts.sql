-- Volunteers and shifts: the columns the food-bank member lists read so far; the shift calendar
-- completes these tables.

CREATE TABLE IF NOT EXISTS shifts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbankID BIGINT NOT NULL,
  role VARCHAR(255) NOT NULL DEFAULT '',
  startUnix BIGINT NOT NULL,
  endUnix BIGINT NOT NULL,
  maxVolunteers INT NOT NULL DEFAULT 0,
  minVolunteers INT NOT NULL DEFAULT 0,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_shifts_fb_time (foodbankID, startUnix, endUnix)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per sign-up; idvolunteer is NULL for an anonymous volunteer.
CREATE TABLE IF NOT EXISTS volunteer_shifts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  idshift BIGINT NOT NULL,
  idvolunteer BIGINT NULL,
  minutes_volunteered DOUBLE NULL,
  PRIMARY KEY (id),
  KEY idx_volunteer_shifts_shift (idshift),
  KEY idx_volunteer_shifts_volunteer (idvolunteer)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per punch; an odd count on a shift means punched in.
CREATE TABLE IF NOT EXISTS punches (
  id BIGINT NOT NULL AUTO_INCREMENT,
  volunteerID BIGINT NOT NULL,
  shiftID BIGINT NOT NULL,
  unixTime BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_punches_shift (shiftID, volunteerID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
